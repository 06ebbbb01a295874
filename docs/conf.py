"""Sphinx configuration of the tessfold documentation (built by scripts/build-docs.sh)."""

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
