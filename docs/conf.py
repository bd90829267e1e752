"""Sphinx configuration of the tallyframe documentation (``make docs``)."""

import os
import pathlib
import sys

DOCS = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(DOCS / "_ext"))

import tallyframe  # noqa: E402  (the installed package: autodoc documents what users get)

project = "tallyframe"
author = "The tallyframe developers"
copyright = "2026, the tallyframe developers"
release = tallyframe.__version__
version = ".".join(release.split(".")[:2])

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.doctest",
    "tallyframe_docs",
]
exclude_patterns = ["_build"]
templates_path = []
nitpicky = True  # every cross-reference must resolve: a broken internal link is an error
nitpick_ignore_regex = [
    # Types that autodoc names in signatures and that these pages do not document.
    (r"py:class", r"(numpy\.)?(ndarray|dtype|uint8|uint32|uint64|float64|int64|bool_?)"),
    (r"py:class", r"(np|npt|numpy\.typing|numpy\._typing)\..*"),
    # The private native module's classes, named in the signatures of the helpers
    # that build engines for the layers above (the public names are documented).
    (r"py:class", r"tallyframe\._korrel\..*"),
    (r"py:class", r"(os\.)?PathLike.*"),
    (r"py:class", r"types\.ModuleType"),
    # The stubs' private aliases (an RLE dict, run()'s result dict): described in prose.
    (r"py:class", r"_[A-Za-z]\w*"),
    (
        r"py:class",
        r"(collections\.abc\.|typing\.)?(Sequence|Mapping|Iterable|Iterator|Callable|Any)",
    ),
]

html_theme = "furo"
html_title = f"tallyframe {release}"
html_static_path = []
html_show_sourcelink = False

autodoc_member_order = "bysource"
autodoc_typehints = "signature"
autodoc_default_options = {"members": True, "undoc-members": True}
default_role = "code"  # `name` in a docstring reads as code, as it does in the README

# Code examples. Each page's examples run under the doctest builder (.ci/docs.sh). An
# example of a layer that is still being built elsewhere carries
# ``:skipif: "LAYER" not in DOCTEST_LAYERS`` and runs once its layer is listed here;
# TALLYFRAME_DOCTEST_LAYERS=coco,lvis (or "all") tries more of them without an edit.
doctest_layers = {"core", "coco", "compact", "lvis", "cli", "dist"}
_extra = os.environ.get("TALLYFRAME_DOCTEST_LAYERS", "")
if _extra == "all":
    doctest_layers |= {"coco", "lvis", "compact", "dist", "cli"}
elif _extra:
    doctest_layers |= set(_extra.split(","))

doctest_global_setup = f"""
DOCTEST_LAYERS = {sorted(doctest_layers)!r}
import os, sys, tempfile
sys.path.insert(0, {str(DOCS / "_ext")!r})
import sample_data
from tallyframe_docs import run_shell
_doctest_cwd = os.getcwd()
_doctest_dir = tempfile.TemporaryDirectory()
os.chdir(_doctest_dir.name)
sample_data.write(_doctest_dir.name)
"""
doctest_global_cleanup = """
os.chdir(_doctest_cwd)
_doctest_dir.cleanup()
"""
