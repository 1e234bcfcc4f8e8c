import _kelvane_core as kc


def test_docstring():
    assert kc.__doc__ == "Kelvane periodic SOAP and ACSF CPU descriptors"
