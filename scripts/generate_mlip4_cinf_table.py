#!/usr/bin/env python3
"""Regenerate the coefficient table of the MLIP-4 radial bases.

Writes src/potential_models/mlip4_radial_table.cpp (1730 doubles):
  [0, 26)        even-Chebyshev coefficients in 1.25 f of norm0 ("RadialBasisCinf")
  [26, 1664)     coefficient j of component i (factor, shift, lag) of step n,
                 at 26 + 78 n + 26 i + j, n < 21 ("RadialBasisCinf")
  [1664, 1730)   step n (factor, shift, lag) at 1664 + 3 n, n < 22 ("RadialBasisVdw")

"RadialBasisCinf": with f = mindist/maxdist, c = -2 (1 - f^2), the weight
exp(2c / (1 - rho^2)) on 0 <= rho < 1 and orthonormal polynomials p_n in
x = rho^2 (positive leading coefficients), x p_n = a_(n+1) p_(n+1) + b_n p_n +
a_n p_(n-1); step n is (1/a_(n+1), -b_n, -a_n) and norm0 = p_0. Each quantity is a
function of f on [0, 0.8], stored as sum_j c_j cos(2 j theta), theta = acos(1.25 f):
it depends on f^2 only, so the even Chebyshev interpolant at the Gauss points of
theta in (0, pi/2) gives its expansion directly.

"RadialBasisVdw": weight h^6 exp(2/(h - 1)) on 0 <= h < 1, orthonormal q_k in h;
step n >= 1 advances q_(n-1) to q_n: (1/a_n, -b_(n-1), -a_(n-1)); step 0 is zero.

Inner products use a tanh-sinh rule on [0, 1] (double-exponential convergence,
the weights vanish to all orders at the upper end) at 60 significant digits; the
Stieltjes procedure is run on that discrete measure. The script checks the rule
against one with half the step before writing.

Usage: scripts/generate_mlip4_cinf_table.py [output.cpp]
"""

import sys
from pathlib import Path

import mpmath as mp

mp.mp.dps = 60
TERMS = 26
CINF_STEPS = 21
VDW_STEPS = 22


def tanh_sinh_rule(step, limit):
    """Nodes u in (0, 1), their complements 1 - u, and weights for the integral over [0, 1]."""
    nodes = []
    k_max = int(mp.ceil(limit / step))
    for k in range(-k_max, k_max + 1):
        t = k * step
        s = mp.pi / 2 * mp.sinh(t)
        # u = (1 + tanh s) / 2 and 1 - u = 1 / (1 + e^(2s)) without cancellation.
        one_minus_u = 1 / (1 + mp.exp(2 * s))
        u = 1 / (1 + mp.exp(-2 * s))
        w = step * mp.pi / 4 * mp.cosh(t) / mp.cosh(s) ** 2
        if w < mp.mpf(10) ** (-mp.mp.dps - 10):
            continue
        nodes.append((u, one_minus_u, w))
    return nodes


def stieltjes(points, weights, steps):
    """Recurrence (a_1..a_steps, b_0..b_(steps-1)) and p_0 of the discrete measure."""
    total = mp.fsum(weights)
    p0 = 1 / mp.sqrt(total)
    prev = [mp.mpf(0)] * len(points)
    cur = [p0] * len(points)
    a_prev = mp.mpf(0)
    a, b = [], []
    for _ in range(steps):
        bn = mp.fsum(w * x * p * p for w, x, p in zip(weights, points, cur))
        nxt = [(x - bn) * p - a_prev * q for x, p, q in zip(points, cur, prev)]
        an1 = mp.sqrt(mp.fsum(w * q * q for w, q in zip(weights, nxt)))
        nxt = [q / an1 for q in nxt]
        a.append(an1)
        b.append(bn)
        prev, cur, a_prev = cur, nxt, an1
    return p0, a, b


def cinf_quantities(f, rule):
    """norm0 and the 21 steps (factor, shift, lag) of "RadialBasisCinf" at ratio f."""
    c = -2 * (1 - f * f)
    points, weights = [], []
    for rho, one_minus_rho, w in rule:
        x = rho * rho
        one_minus_x = one_minus_rho * (1 + rho)
        weight = mp.exp(2 * c / one_minus_x)
        points.append(x)
        weights.append(w * weight)
    p0, a, b = stieltjes(points, weights, CINF_STEPS)
    steps = []
    for n in range(CINF_STEPS):
        lag = -a[n - 1] if n > 0 else mp.mpf(0)
        steps.append((1 / a[n], -b[n], lag))
    return p0, steps


def vdw_steps(rule):
    points, weights = [], []
    for h, one_minus_h, w in rule:
        weight = h ** 6 * mp.exp(-2 / one_minus_h)
        points.append(h)
        weights.append(w * weight)
    q0, a, b = stieltjes(points, weights, VDW_STEPS - 1)
    steps = [(mp.mpf(0), mp.mpf(0), mp.mpf(0))]
    for n in range(1, VDW_STEPS):
        lag = -a[n - 2] if n > 1 else mp.mpf(0)
        steps.append((1 / a[n - 1], -b[n - 1], lag))
    return q0, steps


def even_chebyshev_coefficients(values, thetas):
    """Coefficients c_j of sum_j c_j cos(2 j theta) interpolating values at the Gauss points."""
    coeffs = []
    for j in range(TERMS):
        s = mp.fsum(v * mp.cos(2 * j * th) for v, th in zip(values, thetas))
        coeffs.append(s * (1 if j == 0 else 2) / TERMS)
    return coeffs


def build_table(rule):
    thetas = [(k + mp.mpf(1) / 2) * mp.pi / (2 * TERMS) for k in range(TERMS)]
    samples = [cinf_quantities(mp.cos(th) / mp.mpf("1.25"), rule) for th in thetas]
    table = even_chebyshev_coefficients([s[0] for s in samples], thetas)
    for n in range(CINF_STEPS):
        for i in range(3):
            table += even_chebyshev_coefficients([s[1][n][i] for s in samples], thetas)
    q0, steps = vdw_steps(rule)
    for step in steps:
        table += list(step)
    return table, q0


def main():
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "src/potential_models/mlip4_radial_table.cpp"
    table, q0 = build_table(tanh_sinh_rule(mp.mpf(1) / 64, mp.mpf("4.5")))
    check, q0_check = build_table(tanh_sinh_rule(mp.mpf(1) / 128, mp.mpf("5")))
    worst = max(abs(x - y) / max(abs(y), mp.mpf(1)) for x, y in zip(table, check))
    if worst > mp.mpf(10) ** -25 or abs(q0 - q0_check) > mp.mpf(10) ** -25:
        raise SystemExit(f"quadrature not converged: {mp.nstr(worst, 5)}")
    assert len(table) == 1730
    lines = [
        "// Generated by scripts/generate_mlip4_cinf_table.py; do not edit.",
        "#include \"potential_models/mlip4_radial_table.hpp\"",
        "",
        "namespace kelvane {",
        "",
        f"// q_0 of \"RadialBasisVdw\": {mp.nstr(q0, 20)}",
        "const std::array<double, 1730> mlip4_radial_table = {",
    ]
    for k in range(0, len(table), 3):
        lines.append("    " + " ".join(f"{float(v)!r}," for v in table[k:k + 3]))
    lines += ["};", "", "}  // namespace kelvane", ""]
    out.write_text("\n".join(lines))
    print(f"wrote {out}; quadrature agreement {mp.nstr(worst, 3)}")


if __name__ == "__main__":
    main()
