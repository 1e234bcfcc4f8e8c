"""MTP test material: options, MLIP-2 potentials written here, and slow NumPy
oracles of both moment-tensor descriptors."""

import math
from itertools import product

import numpy as np

import _kelvane_core as kc

# The small one-species potential with B = 2, R = 1, two moments and a
# two-entry mapping; its rows are (1, m0, m0^2).
EXAMPLE = """MTP
version = 1.1.0
potential_name = example
species_count = 1
potential_tag = 
radial_basis_type = RBChebyshev
	min_dist = 1.5
	max_dist = 5
	radial_basis_size = 2
	radial_funcs_count = 1
	radial_coeffs
		0-0
			{0.5, -0.25}
alpha_moments_count = 2
alpha_index_basic_count = 1
alpha_index_basic = {{0, 0, 0, 0}}
alpha_index_times_count = 1
alpha_index_times = {{0, 0, 1, 1}}
alpha_scalar_moments = 2
alpha_moment_mapping = {0, 1}
species_coeffs = {0.1}
moment_coeffs = {1, 2}
"""


def native_options(species=(14,), min_dist=0.0, max_dist=5.0, radial_basis_size=4, radial_funcs_count=1,
                   max_rank=2, num_threads=0):
    o = kc.MtpOptions()
    o.species = list(species)
    o.min_dist, o.max_dist = min_dist, max_dist
    o.radial_basis_size, o.radial_funcs_count, o.max_rank = radial_basis_size, radial_funcs_count, max_rank
    o.num_threads = num_threads
    return o


def potential_calculator(path, species, num_threads=0):
    o = kc.MtpOptions()
    o.species = list(species)
    o.potential_path = str(path)
    o.num_threads = num_threads
    return kc.MtpCalculator(o)


def random_rotation(rng):
    """A proper rotation matrix drawn from `rng`."""
    q, r = np.linalg.qr(rng.normal(size=(3, 3)))
    q = q * np.sign(np.diag(r))
    return q if np.linalg.det(q) > 0 else -q


def periodic_neighbors(positions, cell, i, r_cut):
    """Vectors from atom i to every image within r_cut (itself at zero shift excluded), and the atoms."""
    positions = np.asarray(positions, float)
    cell = np.asarray(cell, float)
    frac = positions @ np.linalg.inv(cell)
    spread = frac.max(0) - frac.min(0)
    reach = np.ceil(r_cut * np.linalg.norm(np.linalg.inv(cell), axis=0) + spread).astype(int) + 1
    grid = np.array(list(product(*[range(-m, m + 1) for m in reach])))
    images = (positions[None, :, :] + (grid @ cell)[:, None, :]).reshape(-1, 3)
    atom = np.tile(np.arange(len(positions)), len(grid))
    zero = np.repeat((grid == 0).all(1), len(positions))
    d = images - positions[i]
    r = np.sqrt((d * d).sum(1))
    keep = (r <= r_cut) & ~((atom == i) & zero)
    return d[keep], r[keep], atom[keep]


def native_oracle(numbers, positions, cell, species, min_dist, max_dist, B, R, G, atoms):
    """Rows of the native descriptor from full Cartesian tensors built by einsum."""
    index = {z: k for k, z in enumerate(species)}
    P = len(species) * R * B
    rows = []
    for i in atoms:
        d, r, atom = periodic_neighbors(positions, cell, i, max_dist)
        tensors = [np.zeros((P,) + (3,) * L) for L in range(G + 1)]
        for v, rr, j in zip(d, r, atom):
            if not (rr > 0 and min_dist <= rr <= max_dist):
                continue
            x = (rr - min_dist) / (max_dist - min_dist)
            fc = 0.5 * (math.cos(math.pi * x) + 1.0)
            u = v / rr
            T = np.polynomial.chebyshev.chebvander(2 * x - 1, B - 1)[0]
            s = index[numbers[j]]
            outer = np.ones(())
            for L in range(G + 1):
                for p in range(R):
                    for n in range(B):
                        tensors[L][(s * R + p) * B + n] += fc * fc * x ** p * T[n] * outer
                outer = np.multiply.outer(outer, u)
        row = []
        for c in range(P):
            row.append(tensors[0][c])
            if G >= 2:
                row.append(np.einsum("ii", tensors[2][c]))
            if G >= 4:
                row.append(np.einsum("iijj", tensors[4][c]))
        for L in range(G + 1):
            flat = tensors[L].reshape(P, -1)
            for c1 in range(P):
                for c2 in range(c1, P):
                    row.append(flat[c1] @ flat[c2])
        rows.append(row)
    return np.array(rows)


def native_count(n_species, B, R, G):
    P = n_species * R * B
    return (G + 1) * (P + 1) * P // 2 + P * (G // 2 + 1)


class Mlip2Potential:
    """An MLIP-2 potential whose scalar moments are rotation invariants: rank-0
    moments, full contractions of equal-rank tensors of two radial functions,
    and one product of two scalars (a times row that reads an earlier one)."""

    def __init__(self, species_count=1, radial_funcs_count=2, radial_basis_size=3, ranks=(0, 1, 2),
                 min_dist=1.2, max_dist=4.5, basis_type="RBChebyshev", scalings=(None, None), seed=0):
        rng = np.random.default_rng(seed)
        self.S, self.R, self.B = species_count, radial_funcs_count, radial_basis_size
        self.min_dist, self.max_dist, self.basis_type, self.scalings = min_dist, max_dist, basis_type, scalings
        self.coeffs = rng.normal(0.0, 1.0, (self.S, self.S, self.R, self.B))
        self.basic, index = [], {}
        for mu in range(self.R):
            for nu in ranks:
                for a in range(nu, -1, -1):
                    for b in range(nu - a, -1, -1):
                        index[(mu, a, b, nu - a - b)] = len(self.basic)
                        self.basic.append((mu, a, b, nu - a - b))
        self.M = len(self.basic)
        self.times, self.mapping, self.invariants = [], [], []
        if 0 in ranks:
            for mu in range(self.R):
                self.mapping.append(index[(mu, 0, 0, 0)])
                self.invariants.append(("dot", 0, mu, mu))
        for nu in (n for n in ranks if n > 0):
            for mu1 in range(self.R):
                for mu2 in range(mu1, self.R):
                    k = self.M
                    self.M += 1
                    for (mu, a, b, c), j in index.items():
                        if mu == mu1 and a + b + c == nu:
                            mult = math.factorial(nu) // (math.factorial(a) * math.factorial(b) * math.factorial(c))
                            self.times.append((j, index[(mu2, a, b, c)], mult, k))
                    self.mapping.append(k)
                    self.invariants.append(("dot", nu, mu1, mu2))
        if len(self.mapping) >= 2:
            self.times.append((self.mapping[0], self.mapping[-1], 1, self.M))
            self.invariants.append(("product", 0, len(self.mapping) - 1))
            self.mapping.append(self.M)
            self.M += 1

    @property
    def scaling(self):
        return math.prod(s for s in self.scalings if s is not None)

    def text(self):
        rows = lambda rs: "{" + ", ".join("{" + ", ".join(str(v) for v in r) + "}" for r in rs) + "}"
        lines = ["MTP", "version = 1.1.0", "potential_name = written_by_tests"]
        if self.scalings[0] is not None:
            lines.append(f"scaling = {self.scalings[0]!r}")
        lines += [f"species_count = {self.S}", "potential_tag = ", f"radial_basis_type = {self.basis_type}"]
        if self.scalings[1] is not None:
            lines.append(f"\tscaling = {self.scalings[1]!r}")
        lines += [f"\tmin_dist = {self.min_dist!r}", f"\tmax_dist = {self.max_dist!r}",
                  f"\tradial_basis_size = {self.B}", f"\tradial_funcs_count = {self.R}", "\tradial_coeffs"]
        for i in range(self.S):
            for j in range(self.S):
                lines.append(f"\t\t{i}-{j}")
                for mu in range(self.R):
                    lines.append("\t\t\t{" + ", ".join(repr(float(v)) for v in self.coeffs[i, j, mu]) + "}")
        lines += [f"alpha_moments_count = {self.M}", f"alpha_index_basic_count = {len(self.basic)}",
                  f"alpha_index_basic = {rows(self.basic)}", f"alpha_index_times_count = {len(self.times)}",
                  f"alpha_index_times = {rows(self.times)}", f"alpha_scalar_moments = {len(self.mapping)}",
                  "alpha_moment_mapping = {" + ", ".join(map(str, self.mapping)) + "}",
                  "species_coeffs = {" + ", ".join(["0.0"] * self.S) + "}"]
        return "\n".join(lines) + "\n"

    def write(self, path):
        path.write_text(self.text())
        return path

    def radial(self, ci, si, r):
        r_basis = max(self.min_dist, r) if self.basis_type == "RBChebyshev_repuls" else r
        t = (2 * r_basis - self.min_dist - self.max_dist) / (self.max_dist - self.min_dist)
        v = np.polynomial.chebyshev.chebvander(t, self.B - 1)[0] * (r_basis - self.max_dist) ** 2 * self.scaling
        return self.coeffs[ci, si] @ v

    def oracle(self, numbers, positions, cell, species, atoms):
        """Rows by the moment formulas, evaluated with NumPy powers."""
        index = {z: k for k, z in enumerate(species)}
        rows = []
        for i in atoms:
            d, r, atom = periodic_neighbors(positions, cell, i, self.max_dist)
            m = np.zeros(self.M)
            for v, rr, j in zip(d, r, atom):
                if rr <= 0:
                    continue
                q = self.radial(index[numbers[i]], index[numbers[j]], rr)
                for k, (mu, a, b, c) in enumerate(self.basic):
                    m[k] += q[mu] * v[0] ** a * v[1] ** b * v[2] ** c / rr ** (a + b + c)
            for a, b, mult, k in self.times:
                m[k] += mult * m[a] * m[b]
            rows.append(np.concatenate([[1.0], m[self.mapping]]))
        return np.array(rows)

    def einsum_oracle(self, numbers, positions, cell, species, atoms):
        """The same invariants from full Cartesian tensors contracted by einsum."""
        index = {z: k for k, z in enumerate(species)}
        rows = []
        for i in atoms:
            d, r, atom = periodic_neighbors(positions, cell, i, self.max_dist)
            tensors = {}
            for v, rr, j in zip(d, r, atom):
                q = self.radial(index[numbers[i]], index[numbers[j]], rr)
                outer = np.ones(())
                for nu in range(3):
                    for mu in range(self.R):
                        tensors[(mu, nu)] = tensors.get((mu, nu), 0.0) + q[mu] * outer
                    outer = np.multiply.outer(outer, v / rr)
            values = []
            for kind, *rest in self.invariants:
                if kind == "dot":
                    nu, mu1, mu2 = rest
                    letters = "ijk"[:nu]
                    values.append(np.einsum(f"{letters},{letters}->", tensors[(mu1, nu)], tensors[(mu2, nu)])
                                  if nu else tensors[(mu1, 0)])
                else:
                    values.append(values[rest[0]] * values[rest[1]])
            rows.append([1.0] + values)
        return np.array(rows)
