import math

import pytest

from tessfold import ShapeParameter

DOC = (
    "Shared shape parameter used by the joint yield-and-shape fit.\n\nParameters\n----------\n"
    "name : str\n    Unique name identifying the parameter.\ninitial : float\n"
    "    Initial value supplied to the optimizer.\nlower : float, optional\n"
    "    Inclusive lower bound. Defaults to negative infinity.\nupper : float, optional\n"
    "    Inclusive upper bound. Defaults to positive infinity.\n\nAttributes\n----------\n"
    "name : str\n    Parameter name.\ninitial : float\n    Initial optimizer value.\n"
    "lower : float\n    Lower optimizer bound.\nupper : float\n    Upper optimizer bound.\n\n"
    "Notes\n-----\nThe initial value must be finite and lie within the configured bounds.\n"
    "Parameter names must be unique within a call to `splot`."
)


def test_type_properties():
    assert ShapeParameter.__doc__ == DOC
    assert ShapeParameter.__text_signature__ == "(name, initial, lower=..., upper=...)"
    assert ShapeParameter.__module__ == "tessfold"
    assert ShapeParameter.__qualname__ == "ShapeParameter"
    assert ShapeParameter.__bases__ == (object,)
    with pytest.raises(TypeError):
        type("Derived", (ShapeParameter,), {})
    p = ShapeParameter("mu", 0.5)
    assert not hasattr(p, "__dict__")
    with pytest.raises(TypeError):
        __import__("weakref").ref(p)
    for name in ("name", "initial", "lower", "upper"):
        assert getattr(ShapeParameter, name).__doc__ is None


def test_values_and_defaults():
    p = ShapeParameter("mu", 1)
    assert type(p.initial) is float and p.initial == 1.0
    assert p.lower == -math.inf and p.upper == math.inf
    assert repr(p) == 'ShapeParameter(name="mu", initial=1, lower=-inf, upper=inf)'
    assert str(p) == repr(p)
    q = ShapeParameter(upper=2, initial=0.5, name="s")
    assert (q.name, q.initial, q.lower, q.upper) == ("s", 0.5, -math.inf, 2.0)
    assert ShapeParameter("b", True).initial == 1.0

    class Index:
        def __index__(self):
            return 3

    assert ShapeParameter("i", Index()).initial == 3.0


@pytest.mark.parametrize(
    ("args", "text"),
    [
        (("mu", 0.5), 'ShapeParameter(name="mu", initial=0.5, lower=-inf, upper=inf)'),
        (("x", float("nan"), 3.0, 1.0), 'ShapeParameter(name="x", initial=NaN, lower=3, upper=1)'),
        (('a"b\n', 1e20, -0.0, 1e-7), 'ShapeParameter(name="a\\"b\\n", initial=100000000000000000000, lower=-0, upper=0.0000001)'),
        (("it's\\\t\x00", 0.1, -2.5, 1e-8), 'ShapeParameter(name="it\'s\\\\\\t\\0", initial=0.1, lower=-2.5, upper=0.00000001)'),
        (("e\u0301\u00e9\u03bc", 0.0), 'ShapeParameter(name="e\\u{301}\u00e9\u03bc", initial=0, lower=-inf, upper=inf)'),
        (("\x07\u00a0", 0.0), 'ShapeParameter(name="\\u{7}\\u{a0}", initial=0, lower=-inf, upper=inf)'),
    ],
)
def test_repr(args, text):
    assert repr(ShapeParameter(*args)) == text


def test_immutable():
    p = ShapeParameter("mu", 1.0)
    with pytest.raises(AttributeError):
        p.initial = 2.0
    with pytest.raises(AttributeError):
        del p.name
    with pytest.raises(AttributeError):
        p.other = 1
    assert p.initial == 1.0


@pytest.mark.parametrize(
    ("args", "kwargs", "exception", "message", "note"),
    [
        (("a",), {}, TypeError, "ShapeParameter.__new__() missing 1 required positional argument: 'initial'", None),
        ((), {}, TypeError, "ShapeParameter.__new__() missing 2 required positional arguments: 'name' and 'initial'", None),
        (("a", 1, 2, 3, 4), {}, TypeError, "ShapeParameter.__new__() takes from 2 to 4 positional arguments but 5 were given", None),
        (("a", 1), {"bogus": 1, "name": "b"}, TypeError, "ShapeParameter.__new__() got an unexpected keyword argument 'bogus'", None),
        (("a", 1), {"name": "b", "bogus": 1}, TypeError, "ShapeParameter.__new__() got multiple values for argument 'name'", None),
        ((1, 0.0), {}, TypeError, "'int' object is not an instance of 'str'", "while processing 'name'"),
        ((None, 0.0), {}, TypeError, "'None' is not an instance of 'str'", "while processing 'name'"),
        (("a", "b"), {}, TypeError, None, "while processing 'initial'"),
        (("a", 0.0, None), {}, TypeError, None, "while processing 'lower'"),
        (("a", 0.0, 0.0, 10**400), {}, OverflowError, None, "while processing 'upper'"),
        (("\ud800", 0.0), {}, UnicodeEncodeError, None, "while processing 'name'"),
    ],
)
def test_constructor_errors(args, kwargs, exception, message, note):
    with pytest.raises(exception) as info:
        ShapeParameter(*args, **kwargs)
    assert type(info.value) is exception
    if message is not None:
        assert str(info.value) == message
    assert getattr(info.value, "__notes__", None) == ([note] if note else None)


def _significant(text: str) -> str:
    return text.lstrip("-").replace(".", "").strip("0")


@pytest.mark.parametrize(
    ("value", "text"),
    [
        (1e23, "100000000000000000000000"),
        (-6.903519554204978e16, "-69035195542049780"),
        (-1.7976931348623157e308, "-17976931348623157" + "0" * 292),
        (2.0**63, "9223372036854776000"),
        (1e20, "100000000000000000000"),
        (1e21, "1000000000000000000000"),
        (1e22, "10000000000000000000000"),
        (2.0**53 - 1, "9007199254740991"),
        (2.0**53 + 2, "9007199254740994"),
        (5e-324, "0." + "0" * 323 + "5"),
        (1e-7, "0.0000001"),
        (0.1, "0.1"),
        (123456.789, "123456.789"),
        (-0.0, "-0"),
    ],
)
def test_repr_positional_shortest_digits(value, text):
    assert repr(ShapeParameter("x", value)) == f'ShapeParameter(name="x", initial={text}, lower=-inf, upper=inf)'


def test_repr_of_random_doubles_matches_python_digits():
    import random
    import struct

    rng = random.Random(20261215)
    prefix, suffix = 'ShapeParameter(name="x", initial=', ", lower=-inf, upper=inf)"
    checked = 0
    while checked < 5000:
        value = struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0]
        if not math.isfinite(value):
            continue
        text = repr(ShapeParameter("x", value))[len(prefix) : -len(suffix)]
        assert "e" not in text and "E" not in text, text
        assert float(text) == value and math.copysign(1.0, float(text)) == math.copysign(1.0, value)
        mantissa = repr(value).lstrip("-").partition("e")[0]
        assert _significant(text) == mantissa.replace(".", "").strip("0"), (text, repr(value))
        checked += 1
