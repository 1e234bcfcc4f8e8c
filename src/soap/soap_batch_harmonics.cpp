/*
 * Evaluates the harmonic polynomials of degrees 0 to 3, or 0 to 4 when l_max is 4, for a batch of
 * vectors given as separate x, y and z arrays. soap_batch_harmonics picks the template instance
 * from l_max, and only the true instance contains the degree-4 rows. The output table has one row
 * of K entries per harmonic.
 */
#include "soap/soap_batch_harmonics.hpp"

namespace kelvane {

namespace {

// Row j covers harmonic j, ordered by degree l and then the index within the degree (l^2 to l^2 +
// 2l). Entry e sits at j·K + e, so t needs 16·K doubles, or 25·K with Degree4. Each polynomial is
// homogeneous of degree l and is not divided by any power of r.
template <bool Degree4>
void batch_harmonics(int64_t K, const double* xs, const double* ys, const double* zs, double* t) {
    for (int64_t e = 0; e < K; ++e) {
        const double x = xs[e], y = ys[e], z = zs[e];
        const double x2 = x * x, y2 = y * y, z2 = z * z;
        const double r2 = x2 + y2 + z2;
        // Shared subexpressions are computed once per vector and reused by the degree-3 and
        // degree-4 rows.
        const double x2my2 = x2 - y2;
        const double xy = x * y;
        t[0 * K + e] = 0.28209479177387814;
        t[1 * K + e] = -0.48860251190292003 * x;
        t[2 * K + e] = 0.4886025119029199 * z;
        t[3 * K + e] = -0.48860251190292003 * y;
        t[4 * K + e] = 0.5462742152960398 * x2my2;
        t[5 * K + e] = -1.0925484305920792 * z * x;
        t[6 * K + e] = 0.31539156525252005 * (3.0 * z2 - r2);
        t[7 * K + e] = -1.0925484305920792 * z * y;
        t[8 * K + e] = 1.0925484305920796 * xy;
        const double c3 = x * (x2 - 3.0 * y2);  // x^3 - 3xy^2
        const double s3 = y * (3.0 * x2 - y2);  // 3x^2y - y^3
        // 5z^2 - r^2 is shared by the two degree-3 rows 11 and 13.
        const double f5 = 5.0 * z2 - r2;
        t[9 * K + e] = -0.5900435899266433 * c3;
        t[10 * K + e] = 1.4453057213202767 * z * x2my2;
        t[11 * K + e] = -0.45704579946446594 * x * f5;
        t[12 * K + e] = 0.3731763325901154 * z * (5.0 * z2 - 3.0 * r2);
        t[13 * K + e] = -0.45704579946446594 * y * f5;
        t[14 * K + e] = 2.8906114426405534 * xy * z;
        t[15 * K + e] = -0.5900435899266433 * s3;
        if constexpr (Degree4) {
            // 7z^2 - r^2 is shared by rows 18 and 22, and g by rows 19 and 21.
            const double f7 = 7.0 * z2 - r2;
            const double g = z * (7.0 * z2 - 3.0 * r2);  // 7z^3 - 3zr^2
            t[16 * K + e] = 0.6258357354491765 * (x2 * x2 - 6.0 * x2 * y2 + y2 * y2);
            t[17 * K + e] = -1.7701307697799302 * z * c3;
            t[18 * K + e] = 0.47308734787877965 * f7 * x2my2;
            t[19 * K + e] = -0.669046543557289 * x * g;
            t[20 * K + e] = 0.10578554691520431 * (35.0 * z2 * z2 - 30.0 * z2 * r2 + 3.0 * r2 * r2);
            t[21 * K + e] = -0.669046543557289 * y * g;
            t[22 * K + e] = 0.9461746957575593 * f7 * xy;
            t[23 * K + e] = -1.7701307697799302 * z * s3;
            t[24 * K + e] = 2.503342941796706 * xy * x2my2;
        }
    }
}

}  // namespace

void soap_batch_harmonics(int32_t l_max, int64_t count, const double* x, const double* y, const double* z,
                          double* table) {
    // Only l_max equal to 4 selects the degree-4 instance; every other value writes the 16 rows of
    // degrees 0 to 3.
    if (l_max == 4) {
        batch_harmonics<true>(count, x, y, z, table);
    } else {
        batch_harmonics<false>(count, x, y, z, table);
    }
}

}  // namespace kelvane
