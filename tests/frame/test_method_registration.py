"""Session methods are defined once: a second definition fails the import, and a placeholder gives
way to the real method whichever is registered first."""
import pytest

from helpers import native_module


@pytest.fixture(scope="module")
def probe():
    return native_module("methods_probe")


def answers(ns):
    cls = type("Probe", (), ns)
    return {name: getattr(cls(), name)() for name in ns}


@pytest.mark.parametrize(
    "steps, expected",
    [
        ([("method", "a", "real")], {"a": "real"}),
        ([("placeholder", "a", "stand-in")], {"a": "stand-in"}),
        ([("placeholder", "a", "stand-in"), ("method", "a", "real")], {"a": "real"}),
        ([("method", "a", "real"), ("placeholder", "a", "stand-in")], {"a": "real"}),
        ([("method", "a", "A"), ("placeholder", "b", "stand-in"), ("method", "b", "B")],
         {"a": "A", "b": "B"}),
    ],
    ids=["method", "placeholder", "placeholder-then-method", "method-then-placeholder",
         "two-names"],
)
def test_which_definition_a_name_keeps(probe, steps, expected):
    assert answers(probe.namespace_of(steps)) == expected


@pytest.mark.parametrize(
    "steps",
    [
        [("method", "a", "1"), ("method", "a", "2")],
        [("placeholder", "a", "1"), ("method", "a", "2"), ("method", "a", "3")],
        [("placeholder", "a", "1"), ("placeholder", "a", "2")],
    ],
    ids=["method-twice", "placeholder-then-method-twice", "placeholder-twice"],
)
def test_a_name_defined_twice_raises(probe, steps):
    with pytest.raises(RuntimeError, match="'a' is defined twice"):
        probe.namespace_of(steps)


def test_a_module_defining_a_method_twice_fails_its_import():
    with pytest.raises(ImportError) as failed:
        native_module("methods_twice")
    cause = failed.value.__cause__ or failed.value.__context__
    assert isinstance(cause, RuntimeError)
    assert str(cause) == "method 'ReqBack' is defined twice"

