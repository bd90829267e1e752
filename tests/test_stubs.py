"""The type stubs shipped in the package say what the modules are: the same
``__all__``, every public function, class, method and property, with the
parameter names, kinds and defaults of the runtime signatures."""

import ast
import importlib
import inspect
import pathlib

import pytest

import tallyframe

PACKAGE = pathlib.Path(tallyframe.__file__).parent
MODULES = ["_korrel", "coco", "cocoeval", "mask", "reference", "summary"]
# Methods the stubs list although private: the extension points frameworks call.
EXTENSION_POINTS = {"_prepare"}


def stub_of(name):
    return ast.parse((PACKAGE / f"{name}.pyi").read_text())


def stub_all(tree):
    for node in tree.body:
        if isinstance(node, ast.Assign) and node.targets[0].id == "__all__":
            return ast.literal_eval(node.value)
    raise AssertionError("the stub has no __all__")


def stub_definitions(body):
    """{name: node} of the functions and classes (the last of overloads) and the
    names imported under their own name (``import x as x``)."""
    out = {}
    for node in body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            out[node.name] = node
        elif isinstance(node, ast.ImportFrom):
            for alias in node.names:
                if alias.asname == alias.name:
                    out[alias.name] = alias
    return out


def stub_signature(function, method):
    """The parameters of a stubbed function as inspect prints them, without
    annotations (and without self / cls for a method)."""
    args = ast.arguments(**{f: getattr(function.args, f) for f in function.args._fields})
    strip = lambda a: ast.arg(arg=a.arg)  # noqa: E731
    args.posonlyargs = [strip(a) for a in args.posonlyargs]
    args.args = [strip(a) for a in args.args]
    args.kwonlyargs = [strip(a) for a in args.kwonlyargs]
    if method:
        args.args = args.args[1:]
    return f"({ast.unparse(args)})"


def runtime_signature(obj, method):
    signature = inspect.signature(obj)
    parameters = list(signature.parameters.values())
    if method:
        parameters = parameters[1:]
    # self is positional-only in text signatures; what follows is what callers pass
    parameters = [
        p.replace(kind=inspect.Parameter.POSITIONAL_OR_KEYWORD)
        if p.kind is inspect.Parameter.POSITIONAL_ONLY
        else p
        for p in parameters
    ]
    return str(signature.replace(parameters=parameters))


def runtime_members(cls):
    """Public methods and properties defined by the class itself."""
    methods, properties = set(), set()
    for name, value in vars(cls).items():
        if name.startswith("_") and name not in EXTENSION_POINTS:
            continue
        if isinstance(
            value, (property, type(type.__dict__["__doc__"]))
        ) or inspect.isdatadescriptor(value):
            properties.add(name)
        elif callable(value) or isinstance(value, (classmethod, staticmethod)):
            methods.add(name)
    return methods, properties


def test_package_ships_its_stubs():
    assert (PACKAGE / "py.typed").is_file()
    for name in MODULES:
        assert (PACKAGE / f"{name}.pyi").is_file(), name


@pytest.mark.parametrize("name", MODULES)
def test_stub_lists_the_module(name):
    module = importlib.import_module(f"tallyframe.{name}")
    tree = stub_of(name)
    assert stub_all(tree) == list(module.__all__)
    defined = stub_definitions(tree.body)
    assert set(module.__all__) <= set(defined), "every exported name has a stub"


def signature_rows():
    rows = []
    for name in MODULES:
        module = importlib.import_module(f"tallyframe.{name}")
        defined = stub_definitions(stub_of(name).body)
        for public in module.__all__:
            node = defined.get(public)  # a missing stub fails test_stub_lists_the_module
            if isinstance(node, ast.FunctionDef):
                rows.append((f"{name}.{public}", getattr(module, public), node, False))
            elif isinstance(node, ast.ClassDef):
                rows.append((f"{name}.{public}", getattr(module, public), node, None))
    return rows


@pytest.mark.parametrize("row", signature_rows(), ids=lambda row: row[0])
def test_stub_signatures_agree(row):
    label, obj, node, _ = row
    if isinstance(node, ast.FunctionDef):
        assert stub_signature(node, False) == runtime_signature(obj, False), label
        return
    members = stub_definitions(node.body)
    stub_methods = {
        n
        for n, m in members.items()
        if isinstance(m, ast.FunctionDef) and n not in ("__init__", "__new__")
    }
    stub_properties = {
        m.name
        for m in node.body
        if isinstance(m, ast.FunctionDef)
        and any(getattr(d, "id", None) == "property" for d in m.decorator_list)
    }
    stub_methods -= stub_properties
    # a runtime property may be stubbed as a property or as an annotated attribute
    stub_attributes = {m.target.id for m in node.body if isinstance(m, ast.AnnAssign)}
    methods, properties = runtime_members(obj)
    if issubclass(obj, BaseException):
        return
    assert stub_methods == methods, label
    assert stub_properties <= properties, label
    assert properties <= stub_properties | stub_attributes, label
    for constructor in ("__new__", "__init__"):  # native classes construct in __new__
        if constructor in members:
            stub = stub_signature(members[constructor], True)
            assert stub == runtime_signature(obj, False), label
    for method in methods:
        # the first parameter (self, or cls / type of a class method) is dropped
        value = vars(obj)[method]
        runtime = runtime_signature(getattr(value, "__func__", value), True)
        assert stub_signature(members[method], True) == runtime, f"{label}.{method}"
