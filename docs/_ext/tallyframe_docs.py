"""Sphinx helpers of the tallyframe documentation.

- ``.. if-importable:: NAME`` renders its content when the module or object NAME can be
  imported, and otherwise a short note that it is not part of this build. Pages can
  describe a layer before it is merged without breaking the build, and its reference
  appears by itself once it lands.
- Signatures of the native module's functions come from its type stubs
  (``tallyframe/_korrel.pyi``) when they are installed: the compiled functions only
  carry parameter names.
- A cross-reference to a tallyframe name that this build lacks renders as code
  instead of failing the build.
- ``.. shell-testcode:: GROUP`` shows its lines as shell commands (``$ ...``) and,
  under the doctest builder, runs each of them with ``/bin/sh`` (through
  ``run_shell``), so that a page about the command line shows what a user types and
  still tests it; a ``testoutput`` block follows as for ``testcode``.
- Every name in a public module's ``__all__`` must be documented somewhere, and no
  such name may start with an underscore; the native module's stub, once shipped,
  must declare every name the module exports. Each violation is a warning (an
  error under ``-W``).
"""

import ast
import importlib
import inspect
import os
import pathlib
import subprocess
import sys

from docutils import nodes
from sphinx.ext.doctest import TestcodeDirective
from sphinx.pycode import ModuleAnalyzer
from sphinx.util import logging
from sphinx.util.docutils import SphinxDirective

logger = logging.getLogger(__name__)

# The modules whose __all__ is the declared public surface.
PUBLIC_MODULES = [
    "tallyframe",
    "tallyframe.coco",
    "tallyframe.cocoeval",
    "tallyframe.summary",
    "tallyframe.reference",
    "tallyframe.mask",
    "tallyframe.params",
    "tallyframe.lvis",
    "tallyframe.panoptic",
    "tallyframe.distributed",
    "tallyframe.plot",
    "tallyframe.analysis",
    "tallyframe.report",
    "tallyframe.sample",
    "tallyframe.convert",
    "tallyframe.voc",
    "tallyframe.faster",
]


# Top-level names that layers being built add; a reference to one renders as code
# until it exists.
PENDING_NAMES = {
    "tallyframe.COCO",
    "tallyframe.COCOeval",
    "tallyframe.Params",
    "tallyframe.use_as_pycocotools",
    "tallyframe.lvis_select",
    "tallyframe.LvisSelection",
    "tallyframe.lvis_ground_truth",
}


def resolve(name):
    """The object called NAME, or None when its module is not installed."""
    parts = name.split(".")
    for cut in range(len(parts), 0, -1):
        module_name = ".".join(parts[:cut])
        try:
            obj = importlib.import_module(module_name)
        except ModuleNotFoundError as error:
            if error.name and module_name.startswith(error.name):
                continue  # this prefix is not a module: try a shorter one
            raise
        for attr in parts[cut:]:
            obj = getattr(obj, attr, None)
            if obj is None:
                return None
        return obj
    return None


class IfImportable(SphinxDirective):
    required_arguments = 1
    has_content = True

    def run(self):
        name = self.arguments[0]
        if resolve(name) is not None:
            return self.parse_content_to_nodes()
        note = nodes.note()
        note += nodes.paragraph(
            "",
            "",
            nodes.literal(name, name),
            nodes.Text(" is not part of this build yet; its reference appears here once it is."),
        )
        return [note]


class PublicModule(SphinxDirective):
    """``.. public-module:: NAME`` documents the module NAME and every name of its
    ``__all__``, once it can be imported (see ``if-importable``). Module-level
    constants without a ``#:`` comment, which autodoc leaves out, get an entry too.
    Options are passed on to ``automodule``."""

    required_arguments = 1
    option_spec = {"imported-members": lambda value: value}

    def run(self):
        name = self.arguments[0]
        module = resolve(name)
        if module is None:
            return IfImportable.run(self)
        lines = [f".. automodule:: {name}"] + [f"   :{option}:" for option in self.options]
        commented = {attr for _, attr in ModuleAnalyzer.for_module(name).find_attr_docs()}
        for attr in getattr(module, "__all__", ()):
            value = getattr(module, attr, None)
            if attr not in commented and not callable(value) and not inspect.ismodule(value):
                lines += ["", f".. autodata:: {name}.{attr}"]
        return self.parse_text_to_nodes("\n".join(lines))


def run_shell(line):
    """Run LINE with /bin/sh as a user's shell would, with the environment's scripts
    (``tallyframe``) on PATH, and print what it writes: standard output and standard
    error in one stream, as a terminal shows them."""
    env = dict(os.environ)
    env["PATH"] = os.path.dirname(sys.executable) + os.pathsep + env.get("PATH", "")
    done = subprocess.run(
        line, shell=True, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True
    )
    print(done.stdout, end="")


class ShellTestcode(TestcodeDirective):
    """A ``testcode`` block written as shell lines: shown with a ``$`` prompt, run by
    ``run_shell`` (which the doctest global setup imports)."""

    def run(self):
        result = super().run()
        node = result[0]
        node["testnodetype"] = "testcode"
        lines = [line for line in self.content if line.strip()]
        shown = "\n".join("$ " + line for line in lines)
        node["test"] = "\n".join(f"run_shell({line!r})" for line in lines)
        node.rawsource = shown
        node.children = [nodes.Text(shown)]
        node["language"] = "console"
        return result


def stub_signatures():
    """{function or "Class.method": "(params) -> ret"} from the installed _korrel stub."""
    try:
        import tallyframe._korrel as korrel
    except ImportError:
        return {}
    stub = pathlib.Path(korrel.__file__).with_name("_korrel.pyi")
    if not stub.is_file():
        return {}
    tree = ast.parse(stub.read_text())
    found = {}
    # Private aliases of the stub (_Rle = dict[str, Any]) are spelled out.
    aliases = {
        node.targets[0].id: node.value
        for node in tree.body
        if isinstance(node, ast.Assign)
        and isinstance(node.targets[0], ast.Name)
        and node.targets[0].id.startswith("_")
    }

    class Expand(ast.NodeTransformer):
        def visit_Name(self, node):
            return aliases.get(node.id, node)

    def add(prefix, node):
        node = Expand().visit(node)
        args = ast.unparse(node.args)
        if prefix and args.startswith("self"):
            args = args[len("self") :].lstrip(", ")
        returns = (
            f" -> {ast.unparse(node.returns)}" if node.returns and node.name != "__init__" else ""
        )
        found[prefix + node.name] = f"({args}){returns}"

    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            add("", node)
        elif isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    add(node.name + ".", item)
    return found


def signature_from_stub(app, what, name, obj, options, signature, return_annotation):
    if getattr(obj, "__module__", None) != "tallyframe._korrel" and not (
        what == "method"
        and getattr(getattr(obj, "__objclass__", None), "__module__", "") == "tallyframe._korrel"
    ):
        return None
    key = name.split(".")[-1] if what in ("function", "class") else ".".join(name.split(".")[-2:])
    if what == "class":
        key += ".__init__"
    global _stubs
    if _stubs is None:
        _stubs = stub_signatures()
    stub = _stubs.get(key)
    return (stub, None) if stub else None


_stubs = None


def check_public_surface(app, env):
    # An object documented under one public path (tallyframe.coco.COCO) counts for its
    # re-exports too (tallyframe.COCO).
    documented = set()
    for name in env.domaindata["py"]["objects"]:
        obj = resolve(name)
        if obj is not None:
            documented.add(id(obj))
    for module_name in PUBLIC_MODULES:
        try:
            module = importlib.import_module(module_name)
        except ModuleNotFoundError:
            continue  # a layer not in this build
        if not hasattr(module, "__all__"):
            logger.warning(f"public module {module_name} declares no __all__")
        for name in getattr(module, "__all__", []):
            if name.startswith("_"):
                logger.warning(f"{module_name}.__all__ lists the private name {name}")
            elif id(getattr(module, name, None)) not in documented:
                logger.warning(f"public name {module_name}.{name} has no entry in the reference")
    check_stub_covers_module()


def check_stub_covers_module():
    """Once the native module ships a stub, it must declare every name the module exports."""
    try:
        import tallyframe._korrel as korrel
    except ImportError:
        return
    stub = pathlib.Path(korrel.__file__).with_name("_korrel.pyi")
    if not stub.is_file():
        return
    declared = set()
    for node in ast.parse(stub.read_text()).body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            declared.add(node.name)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            declared.add(node.target.id)
        elif isinstance(node, ast.Assign):
            declared.update(t.id for t in node.targets if isinstance(t, ast.Name))
    for name in sorted(set(korrel.__all__) - declared):
        logger.warning(f"tallyframe._korrel.{name} is missing from _korrel.pyi")


def quiet_for_layers_not_built(app, domain, node):
    """A cross-reference to a tallyframe name that this build does not have (a layer
    still being built) renders as plain code; one to a name that exists but has no
    entry stays an error."""
    target = node.get("reftarget", "")
    if domain.name != "py":
        return None
    if "." not in target:  # a bare name in a stub signature
        target = "tallyframe." + target
    if not target.startswith("tallyframe."):
        return None
    parts = target.split(".")
    module = parts[0] + "." + parts[1]
    if module in PUBLIC_MODULES and resolve(module) is None:
        return True  # the whole module is not in this build
    if target in PENDING_NAMES and resolve(target) is None:
        return True
    return None


def setup(app):
    app.connect("warn-missing-reference", quiet_for_layers_not_built)
    app.add_directive("public-module", PublicModule)
    app.add_directive("if-importable", IfImportable)
    app.add_directive("shell-testcode", ShellTestcode)
    app.connect("autodoc-process-signature", signature_from_stub)
    app.connect("env-check-consistency", check_public_surface)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
