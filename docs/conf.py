"""Sphinx configuration of the tessfold documentation (built by scripts/build-docs.sh)."""

import inspect
import re

from sphinx.errors import ExtensionError

import tessfold

project = "tessfold"
author = "the tessfold developers"
copyright = "the tessfold developers"
release = version = tessfold.__version__

extensions = ["sphinx.ext.autodoc", "sphinx.ext.napoleon", "sphinx.ext.mathjax", "myst_nb"]
source_suffix = {".rst": "restructuredtext", ".md": "myst-nb", ".ipynb": "myst-nb"}
root_doc = "index"
exclude_patterns = ["_build", "**.ipynb_checkpoints"]
html_theme = "furo"
html_title = f"tessfold {release}"
default_role = "py:obj"

# NumPy-style docstrings; "Attributes" as fields, so that they do not describe
# the properties a second time.
napoleon_google_docstring = False
napoleon_numpy_docstring = True
napoleon_use_ivar = True
autodoc_member_order = "bysource"
autodoc_typehints = "none"

# The tutorial runs at every build; a cell that raises fails it.
nb_execution_mode = "force"
nb_execution_raise_on_error = True
nb_execution_timeout = 600
nb_merge_streams = True
# A warning a cell prints (a fit's RuntimeWarning, say) is a build warning, so -W fails on it.
nb_output_stderr = "warn"
myst_enable_extensions = ["dollarmath"]
myst_heading_anchors = 3
# The Markdown pages link to each other and to the repository's files
# (../README.md, bench/...) as a repository browser shows them.
suppress_warnings = ["myst.xref_missing"]

# Defaults with no Python literal: the text signatures write them as "...",
# which autodoc would render as "Ellipsis". Each is shown as the parameter's
# docstring entry states it, and the build fails when the entry no longer
# says so, or when a "..." default has no rendering here.
DEFAULTS = {
    "tessfold.splot": {"max_steps": ("1000", "Defaults to 1000.")},
    "tessfold.ShapeParameter": {
        "lower": ("-math.inf", "Defaults to negative infinity."),
        "upper": ("math.inf", "Defaults to positive infinity."),
    },
}


def parameter_entry(doc: str, parameter: str) -> str:
    """The text of a parameter's entry in a NumPy-style docstring, on one line."""
    found = re.search(rf"^{re.escape(parameter)} :[^\n]*\n((?:[ \t]+[^\n]*(?:\n|$))*)", doc, re.M)
    return " ".join(found.group(1).split()) if found else ""


def show_defaults(app, what, name, obj, options, signature, return_annotation):
    if signature is None or "Ellipsis" not in signature:
        return None
    shown = DEFAULTS.get(name, {})
    doc = inspect.getdoc(obj) or ""

    def rendered(match: re.Match) -> str:
        parameter = match.group(1)
        if parameter not in shown:
            raise ExtensionError(f"{name}: no rendering for the default of {parameter}, which is '...'")
        text, stated = shown[parameter]
        if stated not in parameter_entry(doc, parameter):
            raise ExtensionError(f"{name}: the docstring of {parameter} no longer says {stated!r}")
        return f"{parameter}={text}"

    return re.sub(r"\b(\w+)=Ellipsis\b", rendered, signature), return_annotation


def setup(app):
    app.connect("autodoc-process-signature", show_defaults)
