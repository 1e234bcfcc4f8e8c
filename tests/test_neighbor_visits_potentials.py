"""The potentials' descriptors compute each atom's row from its neighbours as its structure's search
visits them: a large cell beside small ones gives every structure the bits it has alone, on one
thread and on eight, and the first atom that refuses a batch is named whichever structure runs first."""

import numpy as np
import pytest

import _kelvane_core as kc
from batch_helpers import diamond_silicon, make_batch, random_structure
from mlip4_helpers import document, level_functions, write
from mtp_helpers import Mlip2Potential, native_options, potential_calculator
from nep_helpers import calculator as nep_calculator
from nep_helpers import write_model

SPECIES = (6, 14)


def two_species(structure, rng):
    z, pos, cell = structure
    return rng.choice(np.array(SPECIES, np.int32), len(z)), pos, cell


def mixed_batch():
    rng = np.random.default_rng(5)
    z, pos, cell = diamond_silicon((5, 5, 3))  # 600 atoms, the team's
    large = two_species((z, pos + rng.normal(0.0, 0.1, pos.shape), cell), rng)
    smalls = [random_structure(rng, 8, species=SPECIES, scale=5.0) for _ in range(4)]
    return smalls[:2] + [large] + smalls[2:]


def mlip2(tmp_path, threads):
    path = Mlip2Potential(species_count=2, max_dist=5.0).write(tmp_path / "p.mtp")
    return potential_calculator(path, SPECIES, num_threads=threads)


def mlip4(tmp_path, threads):
    path = write(tmp_path, document(level_functions(6), species=(0, 1)))
    return potential_calculator(path, SPECIES, num_threads=threads)


def nep(tmp_path, threads):
    write_model(tmp_path / "nep.txt", elements=("C", "Si"))
    return nep_calculator(tmp_path / "nep.txt", threads)


CALCULATORS = {
    "mtp native": lambda tmp_path, threads: kc.MtpCalculator(native_options(SPECIES, num_threads=threads)),
    "mlip-2": mlip2,
    "mlip-4": mlip4,
    "nep": nep,
}


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("name", sorted(CALCULATORS))
def test_large_cell_beside_small_ones_gives_each_structure_alone(tmp_path, name, threads):
    calc = CALCULATORS[name](tmp_path, threads)
    structures = mixed_batch()
    batch = make_batch(structures)
    rows = calc.compute(**batch)
    assert rows.any()
    offsets = batch["offsets"]
    for k, structure in enumerate(structures):
        alone = calc.compute(**make_batch([structure]))
        np.testing.assert_array_equal(rows[offsets[k]:offsets[k + 1]], alone, err_msg=f"structure {k}")


DAMPED = ["RadialBasisVdwDamped", {"basis_size": 2, "cutoff": 4.0, "params": [-0.3, 2.8, 1.0]}]  # covers Si only
UNCOVERED_PAIR = ([14, 6], [[0, 0, 0], [2.5, 0, 0]])
UNKNOWN_SPECIES = ([8, 14], [[0, 0, 0], [9, 9, 9]])


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("first, message", [
    (UNCOVERED_PAIR, "RadialBasisVdwDamped params do not cover MLIP-4 species"),
    (UNKNOWN_SPECIES, "batch contains an atomic number outside MLIP-4 species_order"),
])
def test_first_refused_atom_names_the_error(tmp_path, first, message, threads):
    calc = potential_calculator(write(tmp_path, document([[0, 0]], species=(0, 1), radial=DAMPED)), [14, 6],
                                num_threads=threads)
    cell = np.eye(3) * 20.0
    fine = ([14, 14], [[0, 0, 0], [2.5, 0, 0]], cell)
    later = UNKNOWN_SPECIES if first is UNCOVERED_PAIR else UNCOVERED_PAIR
    z, pos, _ = diamond_silicon((3, 3, 3))
    structures = [fine] * 6 + [(*first, cell), (z, pos, np.eye(3) * 3 * 5.431)] + [(*later, cell)] * 6
    with pytest.raises(ValueError, match=f"^{message}$"):
        calc.compute(**make_batch(structures))
