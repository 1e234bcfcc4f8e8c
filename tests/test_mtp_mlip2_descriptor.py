"""MLIP-2 moment descriptor: the small example in closed form, a direct NumPy
oracle and an einsum oracle of the contractions, invariances, and bitwise
identity across threads and batching."""

import numpy as np
import pytest

from batch_helpers import diamond_silicon, make_batch, random_structure
from mtp_helpers import EXAMPLE, Mlip2Potential, periodic_neighbors, potential_calculator, random_rotation


@pytest.fixture(scope="module")
def structures():
    rng = np.random.default_rng(9)
    return [random_structure(rng, n, species=(3, 14), scale=4.0, skew=0.2) for n in (6, 9, 4)]


def test_example_rows_in_closed_form(tmp_path):
    path = tmp_path / "example.mtp"
    path.write_text(EXAMPLE)
    z, pos, cell = diamond_silicon()
    pos = pos + np.random.default_rng(0).normal(0, 0.1, pos.shape)
    rows = potential_calculator(path, [14]).compute(**make_batch([(z, pos, cell)]))
    for i in range(len(z)):
        _, r, _ = periodic_neighbors(pos, cell, i, 5.0)
        t = (2 * r - 6.5) / 3.5
        m0 = np.sum(0.5 * (r - 5) ** 2 - 0.25 * t * (r - 5) ** 2)
        np.testing.assert_allclose(rows[i], [1.0, m0, m0 * m0], rtol=1e-12)


CASES = [dict(),
         dict(species_count=2, basis_type="RBChebyshev_repuls", min_dist=2.0, scalings=(0.5, 3.0)),
         dict(species_count=2, radial_basis_size=1, radial_funcs_count=3, min_dist=2.0, ranks=(1, 2))]


@pytest.mark.parametrize("case", CASES)
def test_rows_match_direct_and_einsum_oracles(tmp_path, structures, case):
    pot = Mlip2Potential(**case)
    species = (3, 14)[:pot.S] if pot.S == 2 else (14,)
    numbers, positions, cell = structures[1]
    if pot.S == 1:
        numbers = np.full_like(numbers, 14)
    calc = potential_calculator(pot.write(tmp_path / "p.mtp"), species)
    assert calc.feature_count == len(pot.mapping) + 1
    rows = calc.compute(**make_batch([(numbers, positions, cell)]))
    atoms = [0, 4, 8]
    np.testing.assert_allclose(rows[atoms], pot.oracle(numbers, positions, cell, species, atoms),
                               rtol=1e-10, atol=1e-10)
    np.testing.assert_allclose(rows[atoms], pot.einsum_oracle(numbers, positions, cell, species, atoms),
                               rtol=1e-10, atol=1e-10)


def test_invariances_and_bitwise_rows(tmp_path, structures):
    pot = Mlip2Potential(species_count=2, basis_type="RBChebyshev_repuls", min_dist=1.5, seed=3)
    path = pot.write(tmp_path / "p.mtp")
    calc = potential_calculator(path, (3, 14), num_threads=4)
    rng = np.random.default_rng(4)
    numbers, positions, cell = structures[1]
    ref = calc.compute(**make_batch([structures[1]]))
    q = random_rotation(rng)
    moved = positions @ q.T + rng.normal(size=3)
    np.testing.assert_allclose(calc.compute(**make_batch([(numbers, moved, cell @ q.T)])), ref, rtol=1e-9, atol=1e-9)
    perm = rng.permutation(len(numbers))
    np.testing.assert_allclose(calc.compute(**make_batch([(numbers[perm], positions[perm], cell)])), ref[perm],
                               rtol=1e-12, atol=1e-12)
    doubled = np.concatenate([positions, positions + cell[0]])
    big = calc.compute(**make_batch([(np.tile(numbers, 2), doubled, cell * [[2], [1], [1]])]))
    np.testing.assert_allclose(big, np.tile(ref, (2, 1)), rtol=1e-10, atol=1e-10)

    batch = make_batch(structures)
    one = potential_calculator(path, (3, 14), num_threads=1).compute(**batch)
    np.testing.assert_array_equal(calc.compute(**batch), one)
    first = 0
    for s in structures:
        np.testing.assert_array_equal(calc.compute(**make_batch([s])), one[first:first + len(s[0])])
        first += len(s[0])


def test_repulsive_basis_holds_close_neighbours_at_min_dist(tmp_path):
    # Two atoms 1 apart: below min_dist 2 the repulsive basis sees r' = 2 while the
    # direction powers still use the true distance; the plain basis extrapolates.
    batch = make_batch([([14, 14], [[0, 0, 0], [1, 0, 0]], np.eye(3) * 20.0)])
    rows, q = {}, {}
    for kind in ("RBChebyshev", "RBChebyshev_repuls"):
        pot = Mlip2Potential(basis_type=kind, min_dist=2.0, max_dist=4.0, radial_funcs_count=1, ranks=(0, 1))
        rows[kind] = potential_calculator(pot.write(tmp_path / f"{kind}.mtp"), [14]).compute(**batch)
        q[kind] = pot.radial(0, 0, 1.0)[0]
    coeffs = pot.coeffs[0, 0, 0]
    q_plain, q_held = q["RBChebyshev"], q["RBChebyshev_repuls"]
    assert q_held == pytest.approx(coeffs @ np.polynomial.chebyshev.chebvander(-1.0, 2)[0] * 4.0)
    assert q_plain == pytest.approx(coeffs @ np.polynomial.chebyshev.chebvander(-2.0, 2)[0] * 9.0)
    np.testing.assert_allclose(rows["RBChebyshev_repuls"][0, 1], q_held, rtol=1e-13)
    np.testing.assert_allclose(rows["RBChebyshev"][0, 1], q_plain, rtol=1e-13)
    np.testing.assert_allclose(rows["RBChebyshev_repuls"][0, 2], q_held ** 2, rtol=1e-13)  # unit vector dot


def test_an_atom_without_neighbours_gets_one_and_zeros(tmp_path):
    pot = Mlip2Potential(max_dist=3.0)
    rows = potential_calculator(pot.write(tmp_path / "p.mtp"), [14]).compute(
        **make_batch([([14], [[0, 0, 0]], np.eye(3) * 3.5)]))
    np.testing.assert_array_equal(rows, [[1.0] + [0.0] * len(pot.mapping)])


def test_overflowing_coefficients_are_refused(tmp_path):
    text = Mlip2Potential(ranks=(0,), radial_funcs_count=1).text()
    head, rest = text.split("0-0\n")
    block, tail = rest.split("\n", 1)
    text = head + "0-0\n{1.7e308, 1.7e308, 1.7e308}\n" + tail
    path = tmp_path / "p.mtp"
    path.write_text(text)
    z, pos, cell = diamond_silicon()
    with pytest.raises(ValueError, match="^MLIP-2 MTP features are not finite$"):
        potential_calculator(path, [14]).compute(**make_batch([(z, pos, cell)]))
