"""The classes the module registers, read from the module so that a new one is covered, and one instance
of each."""

import _kelvane_core as kc


def registered_classes():
    """Names of the module's classes: options, calculators and ComputeControl (not its exception)."""
    return [name for name, value in vars(kc).items()
            if isinstance(value, type) and not issubclass(value, BaseException)]


def fields(cls, **values):
    o = cls()
    for name, value in values.items():
        setattr(o, name, value)
    return o


def one_of_each(folder):
    """An instance of every options class and calculator class, and a ComputeControl; the NEP model file
    is written into `folder`."""
    from mtp_helpers import native_options
    from nep_helpers import write_model
    from soap_helpers import options as soap_options
    from soap_turbo_helpers import turbo_options

    model = folder / "nep.txt"
    write_model(model)
    options = {"SoapOptions": soap_options(), "SoapTurboOptions": turbo_options(),
               "AcsfOptions": fields(kc.AcsfOptions, species=[14]),
               "QUELMMlffOptions": fields(kc.QUELMMlffOptions, species=[14]), "MtpOptions": native_options(),
               "NepOptions": fields(kc.NepOptions, model_path=str(model))}
    calculators = {name.replace("Options", "Calculator"): getattr(kc, name.replace("Options", "Calculator"))(o)
                   for name, o in options.items()}
    return options | calculators | {"ComputeControl": kc.ComputeControl()}
