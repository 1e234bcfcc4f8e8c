/*
 * Implements quad-double arithmetic on Mtp4Quad values, built from three error-free primitives:
 * quad_two_sum and quad_quick_two_sum split a sum into its rounded value and exact error, and
 * quad_two_prod does the same for a product by way of Dekker's split. Addition, multiplication and
 * division combine per-limb results with three_sum and three_sum2 and always finish in
 * quad_renormalize, which folds five components back into four limbs. Subtraction, negation and
 * absolute value reuse addition and sign flips, and quad_compare orders values limb by limb.
 */
#include "potential_models/quad_double.hpp"

#include <cstddef>

namespace kelvane {

namespace {

// Multiplying by 2^27 + 1 and subtracting back rounds x to its upper half, so the partial products
// of the halves in quad_two_prod are exact.
constexpr double split_constant = 134217729.0;  // 2^27 + 1

// Dekker's split of x into two halves of 26 bits each.
void split(double x, double& hi, double& lo) {
    const double t = split_constant * x;
    hi = t - (t - x);
    lo = x - hi;
}

// a + b + c with a the sum, b and c the two error terms.
void three_sum(double& a, double& b, double& c) {
    // Three two-sums lose nothing: a + b + c afterwards equals the sum before.
    const QuadTwoSum t1 = quad_two_sum(a, b);
    const QuadTwoSum t2 = quad_two_sum(c, t1.s);
    const QuadTwoSum t3 = quad_two_sum(t1.e, t2.e);
    a = t2.s;
    b = t3.s;
    c = t3.e;
}

// a + b + c with a the sum and b the one error term kept.
void three_sum2(double& a, double& b, double c) {
    const QuadTwoSum t1 = quad_two_sum(a, b);
    const QuadTwoSum t2 = quad_two_sum(c, t1.s);
    a = t2.s;
    // The two errors are rounded together, so unlike three_sum this can drop bits below b.
    b = t1.e + t2.e;
}

}  // namespace

// Knuth's two-sum: bb is the part of b that reached s, and the error is rebuilt from what a and b
// each lost, whatever their magnitudes.
QuadTwoSum quad_two_sum(double a, double b) {
    const double s = a + b;
    const double bb = s - a;
    return {s, (a - (s - bb)) + (b - bb)};
}

// Dekker's fast two-sum saves operations but is exact only when |a| >= |b| or a is zero, so the
// larger term goes first.
QuadTwoSum quad_quick_two_sum(double a, double b) {
    const double s = a + b;
    return {s, b - (s - a)};
}

QuadTwoSum quad_two_prod(double a, double b) {
    const double p = a * b;
    double ahi, alo, bhi, blo;
    split(a, ahi, alo);
    split(b, bhi, blo);
    return {p, ((ahi * bhi - p) + ahi * blo + alo * bhi) + alo * blo};
}

// x becomes the leading limb and the rest are zero, so any double round-trips exactly.
Mtp4Quad quad_from_double(double x) { return Mtp4Quad{{x, 0.0, 0.0, 0.0}}; }

Mtp4Quad quad_renormalize(double c0, double c1, double c2, double c3, double c4) {
    // Bottom-up: the running sum and the error terms e4 .. e1.
    QuadTwoSum t = quad_quick_two_sum(c3, c4);
    const double e4 = t.e;
    t = quad_quick_two_sum(c2, t.s);
    const double e3 = t.e;
    t = quad_quick_two_sum(c1, t.s);
    const double e2 = t.e;
    // e1 belongs to the leading sum, so errors[] below runs from the largest error term down.
    t = quad_quick_two_sum(c0, t.s);
    const double e1 = t.e;
    // Top-down: emit a limb whenever the error term left is non-zero.
    Mtp4Quad out;
    int k = 0;
    double run = t.s;
    const double errors[4] = {e1, e2, e3, e4};
    for (int i = 0; i < 4; ++i) {
        if (k == 3) {  // the last limb takes whatever remains
            run += errors[i];
            continue;
        }
        const QuadTwoSum u = quad_quick_two_sum(run, errors[i]);
        // A zero error means run absorbed errors[i] exactly and stays in the current limb;
        // renormalising (1, 0, 0, 0, 0) emits nothing in the loop and puts 1 in c[0].
        if (u.e != 0.0) {
            out.c[static_cast<size_t>(k++)] = u.s;
            run = u.e;
        } else {
            run = u.s;
        }
    }
    // The remainder fills limb k; higher limbs keep their default zeros.
    out.c[static_cast<size_t>(k)] = run;
    return out;
}

// Adds limb by limb, then cascades each error into the next lower position; t0 finally gathers
// what falls below the fourth limb.
Mtp4Quad quad_add(const Mtp4Quad& a, const Mtp4Quad& b) {
    const QuadTwoSum r0 = quad_two_sum(a.c[0], b.c[0]);
    const QuadTwoSum r1 = quad_two_sum(a.c[1], b.c[1]);
    const QuadTwoSum r2 = quad_two_sum(a.c[2], b.c[2]);
    const QuadTwoSum r3 = quad_two_sum(a.c[3], b.c[3]);
    double t0 = r0.e, t1 = r1.e, t2 = r2.e;
    const QuadTwoSum u = quad_two_sum(r1.s, t0);
    double s1 = u.s;
    t0 = u.e;
    double s2 = r2.s;
    three_sum(s2, t0, t1);
    double s3 = r3.s;
    three_sum2(s3, t0, t2);
    // These corrections are plain doubles below the fourth limb and feed only the fifth component.
    t0 = t0 + t1 + r3.e;
    return quad_renormalize(r0.s, s1, s2, s3, t0);
}

Mtp4Quad quad_negate(const Mtp4Quad& a) { return Mtp4Quad{{-a.c[0], -a.c[1], -a.c[2], -a.c[3]}}; }

Mtp4Quad quad_sub(const Mtp4Quad& a, const Mtp4Quad& b) { return quad_add(a, quad_negate(b)); }

// Tests only the leading limb for the sign.
Mtp4Quad quad_abs(const Mtp4Quad& a) { return a.c[0] < 0.0 ? quad_negate(a) : a; }

// Each limb times b is split exactly except the last, whose error lies below the precision kept.
Mtp4Quad quad_mul_double(const Mtp4Quad& a, double b) {
    const QuadTwoSum p0 = quad_two_prod(a.c[0], b);
    const QuadTwoSum p1 = quad_two_prod(a.c[1], b);
    const QuadTwoSum p2 = quad_two_prod(a.c[2], b);
    const double p3 = a.c[3] * b;
    const QuadTwoSum s = quad_two_sum(p0.e, p1.s);
    double s2 = s.e;
    double q1 = p1.e;
    double t2 = p2.s;
    three_sum(s2, q1, t2);
    double q2 = p2.e;
    three_sum2(q1, q2, p3);
    return quad_renormalize(p0.s, s.s, s2, q1, q2 + t2);
}

Mtp4Quad quad_mul(const Mtp4Quad& a, const Mtp4Quad& b) {
    // Terms of order 1, eps and eps^2 exactly; eps^3 in plain arithmetic.
    const QuadTwoSum r0 = quad_two_prod(a.c[0], b.c[0]);
    const QuadTwoSum r1 = quad_two_prod(a.c[0], b.c[1]);
    const QuadTwoSum r2 = quad_two_prod(a.c[1], b.c[0]);
    const QuadTwoSum r3 = quad_two_prod(a.c[0], b.c[2]);
    const QuadTwoSum r4 = quad_two_prod(a.c[1], b.c[1]);
    const QuadTwoSum r5 = quad_two_prod(a.c[2], b.c[0]);
    double p1 = r1.s, p2 = r2.s, q0 = r0.e;
    three_sum(p1, p2, q0);
    double q1 = r1.e, q2 = r2.e;
    three_sum(p2, q1, q2);
    double p3 = r3.s, p4 = r4.s, p5 = r5.s;
    three_sum(p3, p4, p5);
    const QuadTwoSum u0 = quad_two_sum(p2, p3);
    const QuadTwoSum u1 = quad_two_sum(q1, p4);
    double s2 = q2 + p5;
    const QuadTwoSum u2 = quad_two_sum(u1.s, u0.e);
    s2 += u2.e + u1.e;
    // The eps^3 cross products and the leftover errors of the eps^2 products are summed in plain
    // doubles; they affect only the fourth limb.
    const double s1 = u2.s + (a.c[0] * b.c[3] + a.c[1] * b.c[2] + a.c[2] * b.c[1] + a.c[3] * b.c[0] + q0 +
                              r3.e + r4.e + r5.e);
    return quad_renormalize(r0.s, p1, u0.s, s1, s2);
}

// Long division: each quotient limb is the remainder's leading limb over b's leading limb, then b
// times that limb is subtracted; for 1/3, q[0] is 0.333…, the remainder is 2^-54 ≈ 5.55e-17 and
// q[1] ≈ 1.85e-17.
Mtp4Quad quad_div(const Mtp4Quad& a, const Mtp4Quad& b) {
    double q[4];
    Mtp4Quad remainder = a;
    for (int i = 0; i < 4; ++i) {
        q[i] = remainder.c[0] / b.c[0];
        remainder = quad_add(remainder, quad_negate(quad_mul_double(b, q[i])));
    }
    return quad_renormalize(q[0], q[1], q[2], q[3], 0.0);
}

// Assumes renormalised inputs, where the leading differing limb decides; a NaN limb compares
// neither less nor greater.
int quad_compare(const Mtp4Quad& a, const Mtp4Quad& b) {
    for (size_t i = 0; i < 4; ++i) {
        if (a.c[i] < b.c[i]) return -1;
        if (a.c[i] > b.c[i]) return 1;
    }
    return 0;
}

}  // namespace kelvane
