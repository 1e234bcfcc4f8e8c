"""Units of length: with every length times u and each parameter rescaled by its power of length, an entry
gives its rows times one factor per column; the variants that hold a length of their own do not.

A row function takes u and a folder for potential files and writes each parameter with its power of length:
`4.0 * u` a length, `3.0 / u` an inverse length, `0.5 / u**2` an inverse squared length, no u a pure number.
The unit factor 2 is exact in binary, so both units see the same neighbours and only rounding differs.
"""

import functools

import numpy as np
import pytest

import _kelvane_core as kc
import mlip4_helpers as m4
from batch_helpers import diamond_silicon, make_batch
from mtp_helpers import Mlip2Potential, potential_calculator
from nep_helpers import calculator as nep_calculator
from nep_helpers import write_model as write_nep
from soap_helpers import gaussian_basis, polynomial_basis

UNIT = 2.0
SPECIES = [6, 14]


def _structures(seed=0):
    """Two rattled, sheared 8-atom diamond cells with random carbon and silicon sites: no symmetry that
    would leave columns at rounding level, and no two atoms closer than 2."""
    rng = np.random.default_rng(seed)
    _, positions, cell = diamond_silicon()
    frac = positions / np.diag(cell)
    out = []
    for _ in range(2):
        sheared = cell + rng.uniform(-0.3, 0.3, (3, 3))
        out.append((rng.choice(SPECIES, len(frac)), frac @ sheared + rng.normal(0.0, 0.1, frac.shape), sheared))
    return out


STRUCTURES = _structures()


@functools.cache
def at(u, unit=1.0):
    """The batch with every length times unit, then times u."""
    return make_batch([(z, p * unit * u, c * unit * u) for z, p, c in STRUCTURES])


@functools.cache
def ranking_batch(u):
    """A C-C pair 3 apart with a Si about 10 away, then an ordinary cell. With exponent 1 the diagonals are 3
    and 7: the carbons' rows outrank the silicon's at unit 1 (3² + 12² + 8.3² > 7² + 2·8.3²) and fall behind
    it at unit 2, where the off-diagonal entries are halved."""
    z, p, c = STRUCTURES[0]
    pair = np.array([[5.0, 5.0, 5.0], [8.0, 5.0, 5.0], [6.5, 15.0, 5.0]])
    return make_batch([([6, 6, 14], pair * u, 30.0 * u * np.eye(3)), (z, p * u, c * u)])


def residual(a, b):
    """The worst misfit of b by c_j a_j over the columns j, c_j the least-squares factor, relative to the
    column's scale; a column zero in one unit and not in the other gives 1. The scale is floored at 1e-12 of
    the array's, below which only rounding residue is compared."""
    a, b = (np.asarray(x, float).reshape(len(x), -1) for x in (a, b))
    assert a.shape == b.shape and np.isfinite(a).all() and np.isfinite(b).all()
    assert np.abs(a).max() > 0
    den = (a * a).sum(axis=0)
    c = (a * b).sum(axis=0) / np.where(den > 0, den, 1.0)
    scale = np.maximum(np.abs(b).max(axis=0), 1e-12 * np.abs(b).max())
    return float((np.abs(b - c * a).max(axis=0) / scale).max())


def options(cls, **fields):
    o = cls()
    for name, value in fields.items():
        setattr(o, name, value)
    return o


# Row functions: (u, folder) -> rows.

def neighbor_graph(u, folder):
    z, p, c = STRUCTURES[0]
    _, neighbors, shifts, vectors, distances_sq = kc.build_neighbor_graph(
        z, p * u, c * u, np.ones(3, np.int32), 3.0 * u)
    return np.column_stack([neighbors, shifts, vectors, distances_sq])  # the shapes compare the entry counts


ALPHAS, BETAS = gaussian_basis(3, 3, 3.8)  # (l, n) exponents, (l, n, n) coefficients of r^l exp(-alpha r²)
DEGREE = np.arange(4)[:, None, None]
GRID, GRID_WEIGHTS, GRID_VALUES = polynomial_basis(3, 3.8)


def soap(u, folder, alpha_power=2, average=None, tabulated=False, **fields):
    o = options(kc.SoapOptions, species=SPECIES, n_max=3, l_max=3, r_cut=3.8 * u, sigma=0.5 * u, **fields)
    # Any constant factor per degree on betas, or on radial_weights or radial_values, still scales each column;
    # these keep the basis orthonormal.
    if tabulated:
        o.radial_basis = 1
        o.radial_grid = (GRID * u).tolist()
        o.radial_weights = (GRID_WEIGHTS * u).tolist()
        o.radial_values = (GRID_VALUES * u**-1.5).ravel().tolist()
    else:
        o.alphas = (ALPHAS / u**alpha_power).ravel().tolist()
        o.betas = (BETAS * u ** -(DEGREE + 1.5)).ravel().tolist()
    return kc.SoapCalculator(o).compute(**at(u), inner_average=average == "inner", outer_average=average == "outer")


def soap_weighted(function, u, folder):
    return soap(u, folder, weighting_has_function=True, weighting_function=function, weighting_r0=3.0 * u,
                weighting_c=1.3, weighting_d=0.5, weighting_m=2.0, weighting_has_w0=True, weighting_w0=0.4,
                species_weights=[0.6, 1.4])


def soap_turbo(u, folder, **fields):
    o = options(kc.SoapTurboOptions, species=SPECIES, alpha_max=[3, 4], l_max=3,
                rcut_hard=3.6 * u, rcut_soft=3.0 * u, nf=2.0,
                atom_sigma_r=[0.4 * u, 0.5 * u], atom_sigma_r_scaling=[0.05, 0.1],
                atom_sigma_t=[0.45 * u, 0.5 * u], atom_sigma_t_scaling=[0.02, 0.0],
                amplitude_scaling=[1.0, 2.0], central_weight=[1.0, 0.5], **fields)
    return kc.SoapTurboCalculator(o).compute(**at(u))


def acsf(u, folder, eta_power=2):
    def eta(value):
        return value / u**eta_power

    o = options(kc.AcsfOptions, species=SPECIES, r_cut=4.5 * u,
                n_g2=2, g2_params=[eta(0.5), 0.0 * u, eta(1.0), 2.35 * u],  # (eta, Rs)
                n_g3=2, g3_params=[0.7 / u, 1.9 / u],  # kappa
                n_g4=2, g4_params=[eta(0.05), 1.0, -1.0, eta(0.3), 2.0, 1.0],  # (eta, zeta, lambda)
                n_g5=2, g5_params=[eta(0.1), 1.0, 1.0, eta(0.02), 4.0, -1.0])
    return kc.AcsfCalculator(o).compute(**at(u))


def quelm(u, folder, **fields):
    o = options(kc.QUELMMlffOptions, species=SPECIES, r_cut=4.0 * u, n_radial=4, l_max=3, **fields)
    return kc.QUELMMlffCalculator(o).compute(**at(u))


def mtp_native(u, folder):
    o = options(kc.MtpOptions, species=SPECIES, min_dist=1.2 * u, max_dist=4.0 * u, radial_basis_size=3,
                radial_funcs_count=2, max_rank=5)
    return kc.MtpCalculator(o).compute(**at(u))


def mlip2(basis_type, u, folder):
    potential = Mlip2Potential(species_count=2, radial_funcs_count=2, ranks=(0, 1, 2, 3), min_dist=2.0 * u,
                               max_dist=4.2 * u, basis_type=basis_type, scalings=(0.5, 3.0))
    return potential_calculator(potential.write(folder / f"{basis_type}-{u}.mtp"), SPECIES).compute(**at(u))


MLIP4_FUNCTIONS = m4.level_functions(8, radial_count=2)


def mlip4(radial, u, folder, coefficient_powers=None, is_orth=False):
    """radial: [class, parameters at unit u]. coefficient_powers: the power of length of the radial
    coefficients of each basis function, when they carry one (random coefficients of no length otherwise)."""
    params = None
    if coefficient_powers is not None:
        count = len(SPECIES) ** 2 * m4.radial_count(MLIP4_FUNCTIONS)
        coefficients = np.random.default_rng(1).uniform(-1.0, 1.0, (count, len(coefficient_powers)))
        coefficients *= u ** np.asarray(coefficient_powers, float)
        params = coefficients.ravel().tolist() + [0.0] * (len(MLIP4_FUNCTIONS) + len(SPECIES))
    doc = m4.document(MLIP4_FUNCTIONS, species=(0, 1), radial=radial, params=params, is_orth=is_orth)
    return potential_calculator(m4.write(folder, doc, f"mlip4-{u}.json"), SPECIES).compute(**at(u))


def mlip4_window(radial_class, is_orth=False):
    def rows(u, folder):
        window = {"basis_size": 3, "mindist": 1.5 * u, "maxdist": 4.0 * u}
        return mlip4([radial_class, window], u, folder, is_orth=is_orth)
    return rows


def vdw_damped(u, basis_size=1, first_power=0):
    # The damping length is (R_i + R_j) params[0] + params[1], with R_s = params[2 + s].
    return ["RadialBasisVdwDamped", {"basis_size": basis_size, "cutoff": 4.0 * u,
                                     "params": [-0.33528 * u**first_power, 2.86229 * u, 1.001 * u, 1.452 * u]}]


def nep(version, per_type, u, folder):
    cutoffs = [(4.0 * u, 3.5 * u), (3.8 * u, 3.2 * u)] if per_type else (4.0 * u, 3.5 * u)
    path = folder / f"nep-{u}.txt"
    # The zbl line's lengths stay as they are: the descriptor does not read them.
    write_nep(path, elements=("C", "Si"), version=version, cutoffs=cutoffs, zbl=per_type)
    return nep_calculator(path).compute(**at(u))


def ead(u, folder, max_degree=0, eta_power=2):
    return kc.compute_ead(**at(u), max_degree=max_degree, cutoff=4.5 * u,
                          eta=[0.5 / u**eta_power, 1.0 / u**eta_power], rs=[0.0 * u, 2.35 * u])


def matrix(u, folder, permutation="none", batch=at, **arguments):
    return kc.compute_matrix(**batch(u), n_atoms_max=10, permutation=permutation, **arguments)


def ewald(r_cut, g_cut, a):
    """Ewald-sum matrices with these parameters at unit u; both sums are short enough that the terms left
    out show."""
    return lambda u, folder: matrix(u, folder, kind=1, r_cut=r_cut(u), g_cut=g_cut(u), a=a(u))


def coulomb(u, folder, permutation="none", batch=at):
    return kc.compute_coulomb_matrix(**batch(u), n_atoms_max=10, permutation=permutation, exponent=1.0)


# grid_min, grid_max and grid_sigma, and their power of length, per geometry.
MBTR_GRID = {0: (0.0, 16.0, 0.5, 0), 1: (0.0, 6.0, 0.1, 1), 2: (0.0, 1.0, 0.02, -1), 3: (0.0, 180.0, 4.0, 0),
             4: (-1.0, 1.0, 0.05, 0)}


def mbtr(geometry, weighting, u, folder, **arguments):
    lo, hi, sigma, power = MBTR_GRID[geometry]
    return kc.compute_mbtr(**at(u), species=SPECIES, geometry=geometry, weighting=weighting,
                           grid_min=lo * u**power, grid_max=hi * u**power, grid_sigma=sigma * u**power, grid_n=30,
                           scale=0.5 / u, threshold=1e-3, r_cut=4.0 * u, sharpness=2.0, **arguments)


RADII = np.where(at(1.0)["numbers"] == 6, 0.9, 1.1)
WEIGHTS = np.where(at(1.0)["numbers"] == 6, 0.7, 1.3).tolist()


def pyxtal(u, folder, alpha_power=2, radii=True, **arguments):
    lengths = dict(neighbor_radii=(RADII * u).tolist(), rcutfac=1.6, rmin0=0.3 * u) if radii else {}
    return kc.compute_pyxtal(**at(u), n_max=3, l_max=2, cutoff=3.8 * u, alpha=2.0 / u**alpha_power,
                             **lengths, **arguments)


def spherical(u, folder, unit=1.0, cutoff=4.0, **arguments):
    return kc.compute_featomic_spherical(**at(u, unit), species=SPECIES, cutoff=cutoff * u,
                                         density_width=0.3 * unit * u, max_radial=3, max_angular=2, **arguments)


def lode(exponent, radius):
    return lambda u, folder: spherical(u, folder, kind=4, k_cutoff=1.5 / u, exponent=exponent,
                                       radial_radius=radius * u)


def by_pair(u, folder, unit=1.0, cutoff=4.0):
    values, _, pairs = kc.compute_featomic_spherical_by_pair(
        **at(u, unit), species=SPECIES, cutoff=cutoff * u, density_width=0.3 * unit * u, max_radial=3,
        max_angular=2)
    return np.hstack([values, pairs])


def composition(u, folder, per_system):
    return kc.compute_featomic_atomic_composition(**at(u), species=SPECIES, per_system=per_system)


def sorted_distances(u, folder, separate):
    return kc.compute_featomic_sorted_distances(**at(u), species=SPECIES, cutoff=3.5 * u, max_neighbors=12,
                                                separate_neighbor_types=separate)


def neighbor_list(u, folder, **arguments):
    return kc.compute_featomic_neighbor_list(**at(u), cutoff=3.5 * u, **arguments)[0]


P = functools.partial

SCALING = [
    pytest.param(neighbor_graph, id="neighbor-graph"),
    *[pytest.param(P(soap, compression=c), id=f"soap-compression-{c}") for c in range(4)],
    # Unequal species weights keep the odd-l columns of merged channels off zero: unweighted, the mean over
    # a periodic cell cancels them to rounding residue.
    *[pytest.param(P(soap, compression=c, average=a, species_weights=[0.6, 1.4]),
                   id=f"soap-compression-{c}-{a}-average") for c in (1, 2) for a in ("inner", "outer")],
    pytest.param(P(soap, tabulated=True), id="soap-tabulated-basis"),
    *[pytest.param(P(soap_weighted, f), id=f"soap-weighting-{f}") for f in (1, 2, 3)],
    *[pytest.param(P(soap_turbo, basis=b, radial_enhancement=e), id=f"soap-turbo-basis-{b}-enhancement-{e}")
      for b in (0, 1) for e in (0, 1, 2)],
    pytest.param(P(soap_turbo, compression="trivial", central_species=[14]), id="soap-turbo-compressed"),
    pytest.param(acsf, id="acsf"),
    *[pytest.param(P(quelm, cutoff_function=f), id=f"quelm-cutoff-function-{f}") for f in (0, 1)],
    pytest.param(P(quelm, normalize_radial=True, normalize_angular=True, super_vector=True, radial_weight=0.7,
                   angular_weight=1.3), id="quelm-super-vector-both-normalised"),
    pytest.param(P(quelm, super_vector=True, include_angular=False), id="quelm-super-vector-radial-only"),
    pytest.param(P(quelm, super_vector=True, include_radial=False, exclude_self_interaction=False),
                 id="quelm-super-vector-angular-only"),
    pytest.param(mtp_native, id="mtp-native"),
    *[pytest.param(P(mlip2, b), id=f"mlip2-{b}") for b in ("RBChebyshev", "RBChebyshev_repuls")],
    *[pytest.param(mlip4_window(c, o), id=f"mlip4-{c}" + "-orth" * o)
      for c, o in [("RadialBasisChebyshev", False), ("RadialBasisChebyshev", True), ("RadialBasisCinf", False),
                   ("RadialBasisVdw", False)]],
    pytest.param(lambda u, folder: mlip4(vdw_damped(u), u, folder), id="mlip4-RadialBasisVdwDamped"),
    # t_0 = 100/(h³ + r⁶) and t_1 = 100/(h⁴ + r⁸): the coefficients of t_1 carry a length squared.
    pytest.param(lambda u, folder: mlip4(vdw_damped(u, basis_size=2), u, folder, coefficient_powers=[0, 2]),
                 id="mlip4-RadialBasisVdwDamped-two-functions-coefficients-rescaled"),
    pytest.param(P(nep, 3, False), id="nep3"),
    pytest.param(P(nep, 4, True), id="nep4-cutoffs-per-type"),
    pytest.param(P(nep, 5, True), id="nep5-cutoffs-per-type"),
    pytest.param(ead, id="ead-degree-0"),
    pytest.param(coulomb, id="coulomb-none"),
    *[pytest.param(P(matrix, kind=k), id=f"matrix-kind-{k}-none") for k in (0, 2)],
    *[pytest.param(P(matrix, kind=k, permutation=p), id=f"matrix-kind-{k}-{p}")
      for k, p in [(1, "eigenspectrum"), (1, "sorted_l2"), (5, "eigenspectrum")]],
    pytest.param(lambda u, folder: matrix(u, folder, kind=1, permutation="eigenspectrum", accuracy=1e-6, w=2.0,
                                          a=0.6 / u), id="matrix-ewald-given-a"),
    pytest.param(ewald(r_cut=lambda u: 7.0 * u, g_cut=lambda u: 2.0 / u, a=lambda u: 0.6 / u),
                 id="matrix-ewald-given-cutoffs-and-a"),
    *[pytest.param(P(mbtr, g, w), id=f"mbtr-geometry-{g}-weighting-{w}")
      for g in range(5) for w in range(4) if not (g >= 3 and w == 2)],
    *[pytest.param(P(mbtr, g, 1, normalization=n), id=f"mbtr-geometry-{g}-normalization-{n}")
      for g in (1, 3) for n in (1, 2, 3)],
    *[pytest.param(P(mbtr, g, 3, local=True), id=f"mbtr-geometry-{g}-local") for g in (0, 1, 2, 4)],
    pytest.param(P(mbtr, 1, 1, normalize_gaussians=False), id="mbtr-unnormalised-gaussians"),
    pytest.param(P(pyxtal, kind=0, weight_on=True, radii=False), id="pyxtal-so3"),
    pytest.param(P(pyxtal, kind=1, normalize_u=True), id="pyxtal-so4"),
    pytest.param(P(pyxtal, kind=2, neighbor_weights=WEIGHTS, rfac0=0.95), id="pyxtal-snap"),
    *[pytest.param(P(pyxtal, kind=3, twojmax=4, diagonal=d, weight_scale=1.7), id=f"pyxtal-lammps-diagonal-{d}")
      for d in range(4)],
    pytest.param(P(pyxtal, kind=3, radii=False), id="pyxtal-lammps-without-radii"),
    *[pytest.param(P(composition, per_system=s), id=f"featomic-composition-per-system-{s}") for s in (True, False)],
    *[pytest.param(P(sorted_distances, separate=s), id=f"featomic-sorted-distances-separate-{s}")
      for s in (True, False)],
    pytest.param(P(neighbor_list, full_neighbor_list=True, self_pairs=True), id="featomic-full-list"),
    pytest.param(P(neighbor_list, full_neighbor_list=False), id="featomic-half-list"),
    *[pytest.param(lode(p, r), id=f"featomic-lode-exponent-{p}-radius-{r}")
      for p, r in [(1, 0), (2, 3), (3, 0), (6, 3)]],
    # The smoothing width min(cutoff, 0.5) is the cut-off itself while that stays at most 0.5 (here in nm).
    *[pytest.param(P(spherical, unit=0.1, cutoff=0.5 / UNIT, kind=k), id=f"featomic-kind-{k}-cutoff-below-half")
      for k in (0, 2, 3)],
    pytest.param(P(by_pair, unit=0.1, cutoff=0.5 / UNIT), id="featomic-by-pair-cutoff-below-half"),
]

NOT_SCALING = [
    # The smoothing width 0.5 once the cut-off is above it, in one unit or both.
    *[pytest.param(P(spherical, kind=k), id=f"featomic-kind-{k}") for k in (0, 2, 3)],
    pytest.param(by_pair, id="featomic-by-pair"),
    pytest.param(P(spherical, unit=0.1, cutoff=0.3, kind=0), id="featomic-kind-0-cutoff-above-half-in-one-unit"),
    # A taper over a fixed 0.5 before r_cut; a factor 1/((r/2)^7 + 1).
    *[pytest.param(P(quelm, cutoff_function=f), id=f"quelm-cutoff-function-{f}") for f in (2, 3)],
    # One norm over a radial block in length^-3/2 and an angular block in length^-3.
    pytest.param(P(quelm, super_vector=True), id="quelm-super-vector"),
    pytest.param(P(quelm, super_vector=True, normalize_radial=True), id="quelm-super-vector-radial-normalised"),
    # A diagonal without length beside off-diagonal entries in 1/length.
    pytest.param(P(coulomb, permutation="eigenspectrum"), id="coulomb-eigenspectrum"),
    *[pytest.param(P(matrix, kind=k, permutation="eigenspectrum"), id=f"matrix-kind-{k}-eigenspectrum")
      for k in (0, 2)],
    pytest.param(P(coulomb, permutation="sorted_l2", batch=ranking_batch), id="coulomb-sorted_l2"),
    *[pytest.param(P(matrix, kind=k, permutation="sorted_l2", exponent=1.0, batch=ranking_batch),
                   id=f"matrix-kind-{k}-sorted_l2") for k in (0, 2)],
    # Degree D sums the squared moments of every degree up to D under the one factor D!/cutoff^(2D).
    pytest.param(P(ead, max_degree=3), id="ead-degree-3"),
    # One radial function sums t_0 in 1/length⁶ and t_1 in 1/length⁸ with the same coefficients.
    pytest.param(lambda u, folder: mlip4(vdw_damped(u, basis_size=2), u, folder),
                 id="mlip4-RadialBasisVdwDamped-two-functions"),
    # The default damping parameters are lengths in Å.
    pytest.param(lambda u, folder: mlip4(["RadialBasisVdwDamped", {"basis_size": 1, "cutoff": 4.0 * u}], u, folder),
                 id="mlip4-RadialBasisVdwDamped-default-params"),
]

# Inverse squared lengths rescaled as inverse lengths; Ewald parameters each held at its unit-1 value; the
# pure first damping parameter rescaled as a length.
WRONG_POWER = [
    pytest.param(P(acsf, eta_power=1), id="acsf-eta"),
    pytest.param(P(ead, eta_power=1), id="ead-eta"),
    pytest.param(P(pyxtal, kind=0, alpha_power=1, radii=False), id="pyxtal-so3-alpha"),
    pytest.param(P(soap, alpha_power=1), id="soap-alphas"),
    pytest.param(ewald(r_cut=lambda u: 7.0, g_cut=lambda u: 2.0 / u, a=lambda u: 0.6 / u), id="ewald-r_cut"),
    pytest.param(ewald(r_cut=lambda u: 7.0 * u, g_cut=lambda u: 2.0, a=lambda u: 0.6 / u), id="ewald-g_cut"),
    pytest.param(ewald(r_cut=lambda u: 7.0 * u, g_cut=lambda u: 2.0 / u, a=lambda u: 0.6), id="ewald-a"),
    pytest.param(lambda u, folder: mlip4(vdw_damped(u, first_power=1), u, folder), id="mlip4-vdw-damped-params-0"),
]


@pytest.mark.parametrize("rows", SCALING)
def test_rows_scale_by_one_factor_per_column(rows, tmp_path):
    assert residual(rows(1.0, tmp_path), rows(UNIT, tmp_path)) < 1e-10


@pytest.mark.parametrize("rows", NOT_SCALING)
def test_no_factor_per_column_fits(rows, tmp_path):
    assert residual(rows(1.0, tmp_path), rows(UNIT, tmp_path)) > 1e-4


@pytest.mark.parametrize("rows", WRONG_POWER)
def test_a_wrong_power_of_length_breaks_the_scaling(rows, tmp_path):
    assert residual(rows(1.0, tmp_path), rows(UNIT, tmp_path)) > 1e-4
