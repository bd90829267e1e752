"""The shipped type stub of the native module declares what the module has: every
exported name, every method and property, and for each callable the parameter names,
kinds and defaults of its runtime signature."""

import ast
import inspect
import pathlib

import pytest

from tallyframe import _korrel

STUB = pathlib.Path(_korrel.__file__).with_name("_korrel.pyi")
PACKAGE = STUB.parent


def stub_tree():
    return {node.name: node for node in ast.parse(STUB.read_text()).body if hasattr(node, "name")}


def stub_parameters(node, method):
    """[(name, kind, default)] of a stub function, without `self`/`cls`."""
    args = node.args
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    out = []
    for arg, default in zip(positional, defaults):
        out.append((arg.arg, "positional", None if default is None else ast.literal_eval(default)))
    for arg, default in zip(args.kwonlyargs, args.kw_defaults):
        out.append((arg.arg, "keyword", None if default is None else ast.literal_eval(default)))
    return out[1:] if method else out


def runtime_parameters(obj, method):
    out = []
    for p in inspect.signature(obj).parameters.values():
        kind = "keyword" if p.kind is p.KEYWORD_ONLY else "positional"
        default = None if p.default is p.empty else p.default
        out.append((p.name, kind, default))
    return out[1:] if method else out


def test_stub_and_marker_are_shipped():
    assert STUB.is_file() and (PACKAGE / "py.typed").is_file()


@pytest.mark.parametrize("name", _korrel.__all__)
def test_stub_declares_each_name(name):
    assert name in stub_tree(), f"{name} is missing from _korrel.pyi"


def callables():
    tree = stub_tree()
    for name in _korrel.__all__:
        obj = getattr(_korrel, name)
        if not inspect.isclass(obj):
            yield pytest.param(name, obj, tree.get(name), False, id=name)
            continue
        methods = {
            n.name: n for n in getattr(tree.get(name), "body", []) if isinstance(n, ast.FunctionDef)
        }
        if "__init__" in methods:
            yield pytest.param(
                f"{name}.__init__", obj, methods["__init__"], True, id=f"{name}.__init__"
            )
        for member, value in vars(obj).items():
            if member.startswith("__"):
                continue
            if not inspect.isdatadescriptor(value):
                yield pytest.param(
                    f"{name}.{member}",
                    getattr(obj, member),
                    methods.get(member),
                    True,
                    id=f"{name}.{member}",
                )


def properties():
    tree = stub_tree()
    for name in _korrel.__all__:
        obj = getattr(_korrel, name)
        if inspect.isclass(obj):
            for member, value in vars(obj).items():
                if not member.startswith("__") and inspect.isdatadescriptor(value):
                    yield pytest.param(tree.get(name), member, id=f"{name}.{member}")


@pytest.mark.parametrize("node, member", list(properties()))
def test_stub_declares_each_property(node, member):
    found = [n for n in getattr(node, "body", []) if getattr(n, "name", None) == member]
    assert found and any(getattr(d, "id", None) == "property" for d in found[0].decorator_list)


@pytest.mark.parametrize("name, obj, node, method", list(callables()))
def test_stub_signature_matches_module(name, obj, node, method):
    assert node is not None, f"{name} is missing from _korrel.pyi"
    # Methods carry `self` at run time; a constructor's and a classmethod's is bound.
    bound = name.endswith(".__init__") or inspect.isclass(getattr(obj, "__self__", None))
    assert stub_parameters(node, method) == runtime_parameters(obj, method and not bound)
