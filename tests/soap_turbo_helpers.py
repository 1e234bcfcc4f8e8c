"""Options builders shared by the SOAPTurbo tests and benchmark."""

import _kelvane_core as kc

PER_SPECIES = dict(atom_sigma_r=0.5, atom_sigma_r_scaling=0.0, atom_sigma_t=0.5, atom_sigma_t_scaling=0.0,
                   amplitude_scaling=1.0, central_weight=1.0)


def turbo_fields(species=(14,), alpha_max=None, **fields):
    """A dict of valid fields: per-species values repeated for every species unless given."""
    species = list(species)
    d = dict(species=species, alpha_max=list(alpha_max) if alpha_max is not None else [4] * len(species),
             l_max=4, rcut_hard=4.0, rcut_soft=4.0, num_threads=1)
    for name, value in PER_SPECIES.items():
        d[name] = [value] * len(species)
    d.update(fields)
    return d


def turbo_options(**fields):
    o = kc.SoapTurboOptions()
    for name, value in turbo_fields(**fields).items():
        setattr(o, name, value)
    return o


def turbo_calculator(**fields):
    return kc.SoapTurboCalculator(turbo_options(**fields))
