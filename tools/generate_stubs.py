"""Write the type stub of the tessfold extension from its exported API description.

The compiled module exports one read-only data symbol per API item,
tessfold_api_item_<id>: a 32-bit little-endian byte count, that many bytes of
UTF-8 JSON, then zero padding to a multiple of four. This tool finds the
symbols with a minimal ELF reader, checks the records, and renders a PEP 484
stub. The names outside that description (the exception, the functions that
follow the sWeights, the normalisation check and the covariance labels) are
typed here; their docstrings are read from the compiled module itself, which
is imported for that only. The stub names every public attribute of the
module and nothing else, so a misspelt name is a type error.

Usage:
    python tools/generate_stubs.py [MODULE.so] [-o stubs/tessfold-stubs/__init__.pyi]
Without MODULE.so the installed tessfold extension is used.
"""

from __future__ import annotations

import argparse
import json
import re
import struct
import sys
from typing import Any

SYMBOL_PREFIX = "tessfold_api_item_"
KNOWN_MODULES = ("builtins", "typing", "numpy", "numpy.typing", "collections.abc", "_typeshed")


def read_symbols(path: str, prefix: str = SYMBOL_PREFIX) -> dict[str, bytes]:
    """The bytes of every defined symbol whose name starts with `prefix`."""
    with open(path, "rb") as f:
        image = f.read()
    if image[:4] != b"\x7fELF" or image[4] != 2 or image[5] != 1:
        raise ValueError(f"{path}: not a 64-bit little-endian ELF file")
    shoff, = struct.unpack_from("<Q", image, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", image, 0x3A)
    sections = [struct.unpack_from("<IIQQQQIIQQ", image, shoff + i * shentsize) for i in range(shnum)]
    found: dict[str, bytes] = {}
    for sh_type, link, offset, size, entsize in ((s[1], s[6], s[4], s[5], s[9]) for s in sections):
        if sh_type not in (2, 11) or entsize == 0:  # SHT_SYMTAB, SHT_DYNSYM
            continue
        strtab_offset = sections[link][4]
        for k in range(size // entsize):
            st_name, _info, _other, st_shndx, st_value, st_size = struct.unpack_from(
                "<IBBHQQ", image, offset + k * entsize)
            end = image.index(b"\0", strtab_offset + st_name)
            name = image[strtab_offset + st_name:end].decode()
            if not name.startswith(prefix) or st_shndx == 0 or st_shndx >= len(sections):
                continue
            section = sections[st_shndx]
            start = section[4] + (st_value - section[3])
            found[name] = image[start:start + st_size]
    return found


def decode_record(name: str, data: bytes) -> dict[str, Any]:
    """Checks the length prefix and padding of one record and parses its JSON."""
    if len(data) < 4 or len(data) % 4:
        raise ValueError(f"{name}: size {len(data)} is not a positive multiple of 4")
    length, = struct.unpack_from("<I", data)
    padded = (4 + length + 3) // 4 * 4
    if padded != len(data) or any(data[4 + length:]):
        raise ValueError(f"{name}: length {length} does not match the record")
    item = json.loads(data[4:4 + length].decode("utf-8"))
    if not isinstance(item, dict):
        raise ValueError(f"{name}: not a JSON object")
    return item


def load_items(path: str) -> dict[str, dict[str, Any]]:
    """The items by id, with every reference checked."""
    items: dict[str, dict[str, Any]] = {}
    for name, data in sorted(read_symbols(path).items()):
        item = decode_record(name, data)
        if item["id"] in items:
            raise ValueError(f"duplicate id {item['id']}")
        items[item["id"]] = item
    for item in items.values():
        for member in item.get("members", []):
            if member not in items:
                raise ValueError(f"item {item['id']} refers to unknown id {member}")
    return items


def _imports(items: dict[str, dict[str, Any]]) -> list[str]:
    texts = []
    for item in items.values():
        texts += item.get("decorators", [])
        texts.append(item.get("returns") or "")
        for group in ("posonlyargs", "args", "kwonlyargs"):
            texts += [a.get("annotation", "") for a in item.get("arguments", {}).get(group, [])]
    needed = set()
    for text in texts:
        for dotted in re.findall(r"[A-Za-z_][\w.]*", text):
            for module in sorted(KNOWN_MODULES, key=len, reverse=True):
                if dotted.startswith(module + "."):
                    needed.add(module)
                    break
    return [f"import {module}" for module in sorted(needed)]


def _docstring(doc: str | None, indent: str) -> list[str]:
    if doc is None:
        return []
    if '"""' in doc or "\\" in doc:
        return [indent + repr(doc)]
    lines = doc.split("\n")
    body = [lines[0]] + [(indent + line) if line else "" for line in lines[1:]]
    return [indent + '"""' + "\n".join(body) + '"""']


def _parameter(argument: dict[str, Any]) -> str:
    text = argument["name"]
    if "annotation" in argument:
        text += ": " + argument["annotation"]
    if "default" in argument:
        text += (" = " if "annotation" in argument else "=") + argument["default"]
    return text


def _function(item: dict[str, Any], indent: str) -> list[str]:
    arguments = item["arguments"]
    parts = [_parameter(a) for a in arguments["posonlyargs"]]
    if parts:
        parts.append("/")
    parts += [_parameter(a) for a in arguments["args"]]
    if arguments.get("vararg"):
        parts.append("*" + _parameter(arguments["vararg"]))
    elif arguments["kwonlyargs"]:
        parts.append("*")
    parts += [_parameter(a) for a in arguments["kwonlyargs"]]
    if arguments.get("kwarg"):
        parts.append("**" + _parameter(arguments["kwarg"]))
    returns = f" -> {item['returns']}" if item.get("returns") else ""
    lines = [f"{indent}@{d}" for d in item.get("decorators", [])]
    head = f"{indent}def {item['name']}({', '.join(parts)}){returns}:"
    doc = _docstring(item.get("doc"), indent + "    ")
    return lines + ([head] + doc if doc else [head + " ..."])


# Typing only, not in the compiled module (import them under TYPE_CHECKING or
# name them in string annotations): the protocols of a PDF.
PROTOCOLS = [
    "",
    "",
    "@typing.type_check_only",
    "class Pdf(typing.Protocol):",
    '    """A component or control PDF, as tessfold calls it (for type checkers only).',
    "",
    "    ``pdf(data, shape_parameters)`` returns one density per event. A function",
    "    annotated with this protocol may then be given the attribute",
    "    ``shape_parameters`` that declares the parameters it reads::",
    "",
    "        def gaussian(data: NDArray[float64], p: dict[str, float]) -> NDArray[float64]: ...",
    '        signal: "tessfold.Pdf" = gaussian',
    '        signal.shape_parameters = ("mu", "sigma")',
    '    """',
    "",
    "    def __call__(self, data: numpy.typing.NDArray[numpy.float64], shape_parameters: dict[builtins.str, builtins.float], /) -> numpy.typing.NDArray[numpy.float64]: ...",
    "    def __setattr__(self, name: builtins.str, value: collections.abc.Sequence[builtins.str | ShapeParameter], /) -> None: ...",
    "",
    "",
    "@typing.type_check_only",
    "class DeclaredPdf(typing.Protocol):",
    '    """A PDF callable that declares the shape parameters it reads (for type checkers only).',
    "",
    "    A PDF carrying the attribute ``shape_parameters``, a tuple or list of",
    "    shape-parameter names or `ShapeParameter` objects, is called with a dict",
    "    holding only those parameters (in ascending UTF-8 byte order of the",
    "    names) and evaluated again only when one of them changes. An empty tuple",
    "    declares a PDF without shape parameters; any other value of the",
    '    attribute declares nothing."""',
    "",
    "    @property",
    "    def shape_parameters(self) -> collections.abc.Sequence[builtins.str | ShapeParameter]: ...",
    "    def __call__(self, data: numpy.typing.NDArray[numpy.float64], shape_parameters: dict[builtins.str, builtins.float], /) -> numpy.typing.NDArray[numpy.float64]: ...",
]


# Module attributes outside the exported description, typed here: (name, kind,
# the stub's lines for it with {doc} where the module's docstring goes).
_ARRAY = "numpy.typing.NDArray[numpy.float64]"
_PDFS = ("collections.abc.Sequence[collections.abc.Callable[[numpy.typing.NDArray[numpy.float64], "
         "dict[builtins.str, builtins.float]], numpy.typing.NDArray[numpy.float64]]]")
_PDF = f"collections.abc.Callable[[{_ARRAY}, dict[builtins.str, builtins.float]], {_ARRAY}]"
_POINT = f"data: {_ARRAY}, pdfs: {_PDFS}, result: SPlotResult"
_KEYWORDS = f"shape_parameters: list[ShapeParameter] | None = None, weights: {_ARRAY} | None = None"
_FIT_RESULT_MEMBERS = [
    "    @property",
    "    def values(self, /) -> builtins.dict[builtins.str, builtins.float]: ...",
    "    @property",
    "    def errors(self, /) -> builtins.dict[builtins.str, builtins.float]: ...",
    "    @property",
    f"    def covariance(self, /) -> {_ARRAY}: ...",
    "    @property",
    f"    def covariance_fixed_weights(self, /) -> {_ARRAY}: ...",
    "    @property",
    f"    def covariance_naive(self, /) -> {_ARRAY}: ...",
    "    @property",
    "    def minimum_nll(self, /) -> builtins.float: ...",
    "    @property",
    "    def success(self, /) -> builtins.bool: ...",
    "    @property",
    "    def message(self, /) -> builtins.str: ...",
]
EXTRA_FUNCTIONS = {
    "sweighted_fit": (
        f"def sweighted_fit({_POINT}, control: {_ARRAY}, "
        f"control_pdf: collections.abc.Callable[[{_ARRAY}, dict[builtins.str, builtins.float]], {_ARRAY}], "
        f"control_parameters: list[ShapeParameter], *, component: builtins.int | collections.abc.Sequence[builtins.int] = 0, {_KEYWORDS}, "
        "max_steps: builtins.int | None = 1000, tolerance: builtins.float = 1e-08, "
        "allow_unconverged: builtins.bool = False) -> SWeightedFitResult:"),
    "sweighted_histogram": (
        f"def sweighted_histogram({_POINT}, control: {_ARRAY}, "
        f"bins: builtins.int | collections.abc.Sequence[builtins.float] | {_ARRAY}, *, "
        "range: builtins.tuple[builtins.float, builtins.float] | None = None, "
        f"component: builtins.int | collections.abc.Sequence[builtins.int] = 0, {_KEYWORDS}, allow_unconverged: builtins.bool = False) "
        f"-> builtins.tuple[{_ARRAY}, {_ARRAY}]:"),
    "asymptotic_covariance": (
        f"def asymptotic_covariance({_POINT}, *, {_KEYWORDS}, allow_unconverged: builtins.bool = False) -> {_ARRAY}:"),
    "pdf_integrals": (
        f"def pdf_integrals(pdfs: {_PDF} | collections.abc.Sequence[{_PDF}], ranges: numpy.typing.ArrayLike, "
        "*, shape_parameters: collections.abc.Sequence[ShapeParameter] | None = None) -> "
        f"{_ARRAY}:"),
    "covariance_labels": (
        "def covariance_labels(result: SPlotResult, "
        "shape_parameters: collections.abc.Sequence[ShapeParameter] | None) -> builtins.list[builtins.str]:"),
    "conditional_covariance": (
        "def conditional_covariance(result: SPlotResult, "
        "shape_parameters: collections.abc.Sequence[ShapeParameter] | None, *, "
        f"fixed: builtins.str | collections.abc.Sequence[builtins.str]) -> {_ARRAY}:"),
    "sweight_diagnostics": (
        f"def sweight_diagnostics(result: SPlotResult, weights: {_ARRAY} | None = None) -> "
        f"builtins.dict[builtins.str, {_ARRAY}]:"),
}
_TEST_RESULT_MEMBERS = [
    "    @property",
    "    def statistic(self, /) -> builtins.float: ...",
    "    @property",
    "    def ndof(self, /) -> builtins.int: ...",
    "    @property",
    "    def p_value(self, /) -> builtins.float: ...",
    "    @property",
    "    def method(self, /) -> typing.Literal['likelihood-ratio', 'wald']: ...",
    "    @property",
    f"    def edges(self, /) -> {_ARRAY}: ...",
    "    @property",
    "    def split_values(self, /) -> builtins.list[builtins.dict[builtins.str, builtins.float]]: ...",
    "    @property",
    "    def split_errors(self, /) -> builtins.list[builtins.dict[builtins.str, builtins.float]]: ...",
    "    @property",
    "    def shared_values(self, /) -> builtins.dict[builtins.str, builtins.float]: ...",
    "    @property",
    "    def shared_errors(self, /) -> builtins.dict[builtins.str, builtins.float]: ...",
    "    @property",
    "    def split_results(self, /) -> builtins.tuple[SPlotResult, ...]: ...",
    "    @property",
    "    def shared_result(self, /) -> SPlotResult: ...",
    "    @property",
    "    def success(self, /) -> builtins.bool: ...",
    "    @property",
    "    def message(self, /) -> builtins.str: ...",
    "    def __repr__(self, /) -> builtins.str: ...",
]
_CATEGORY_PDF_MEMBERS = [
    f"    def __call__(self, data: {_ARRAY}, shape_parameters: dict[builtins.str, builtins.float], /) -> {_ARRAY}: ...",
    "    @property",
    f"    def pdf(self, /) -> {_PDF}: ...",
    "    @property",
    "    def category(self, /) -> typing.Any: ...",
    "    @property",
    f"    def mask(self, /) -> {_ARRAY}: ...",
    "    @property",
    f"    def rows(self, /) -> {_ARRAY}: ...",
    "    @property",
    "    def shape_parameters(self, /) -> collections.abc.Sequence[builtins.str | ShapeParameter]: ...",
    "    def __repr__(self, /) -> builtins.str: ...",
]
_FIXED_PDF_MEMBERS = [
    f"    def __call__(self, data: {_ARRAY}, shape_parameters: dict[builtins.str, builtins.float], /) -> {_ARRAY}: ...",
    "    @property",
    f"    def pdf(self, /) -> {_PDF}: ...",
    "    @property",
    "    def values(self, /) -> builtins.dict[builtins.str, builtins.float]: ...",
    "    @property",
    "    def shape_parameters(self, /) -> builtins.tuple[builtins.str | ShapeParameter, ...]: ...",
    "    def __repr__(self, /) -> builtins.str: ...",
]
# Classes outside the exported description: their members.
EXTRA_CLASSES = {
    "FactorisationTestResult": _TEST_RESULT_MEMBERS,
    "CategoryPdf": _CATEGORY_PDF_MEMBERS,
    "FixedPdf": _FIXED_PDF_MEMBERS,
}
EXTRA_FUNCTIONS["factorisation_test"] = (
    f"def factorisation_test(data: {_ARRAY}, pdfs: {_PDFS}, control: {_ARRAY}, *, "
    f"bins: builtins.int | collections.abc.Sequence[builtins.float] | {_ARRAY} = 2, "
    f"shape_parameters: collections.abc.Sequence[ShapeParameter], weights: {_ARRAY} | None = None, "
    "method: typing.Literal['likelihood-ratio', 'wald'] | None = None, "
    "initial_yields: collections.abc.Sequence[builtins.float] | None = None, "
    "max_steps: builtins.int | None = 1000, tolerance: builtins.float = 1e-08) -> FactorisationTestResult:")
EXTRA_FUNCTIONS["category_pdfs"] = (
    f"def category_pdfs(pdfs: {_PDFS}, category: numpy.typing.ArrayLike) -> builtins.list[CategoryPdf]:")
EXTRA_FUNCTIONS["fix_parameters"] = (
    f"def fix_parameters(pdf: {_PDF}, /, **values: builtins.float) -> FixedPdf:")
# Every public attribute the stub names, in the order written; the protocols
# above exist for type checkers only.
PUBLIC_NAMES = ("__version__", "__all__", "ShapeParameter", "SPlotResult", "splot", "SPlotError",
                "SWeightedFitResult", *EXTRA_CLASSES, *EXTRA_FUNCTIONS)
TYPE_CHECK_ONLY = ("Pdf", "DeclaredPdf")


def _runtime_module(path: str) -> Any:
    """The compiled module at `path`: the imported one when it is that file."""
    import importlib.util
    import os

    loaded = sys.modules.get("tessfold")
    if loaded is not None and os.path.samefile(getattr(loaded, "__file__", "") or os.devnull, path):
        return loaded
    spec = importlib.util.spec_from_file_location("tessfold", path)
    if spec is None or spec.loader is None:
        raise ValueError(f"{path}: cannot be imported")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def _extras(module: Any) -> list[str]:
    """The stub's lines for the names outside the exported description."""
    def doc(obj: Any) -> str | None:
        return getattr(obj, "__doc__", None) if obj is not None else None

    out = ["", "", "class SPlotError(builtins.RuntimeError):"]
    out += _docstring(doc(getattr(module, "SPlotError", None)), "    ") or ["    ..."]
    out += ["", "", "@typing.final", "class SWeightedFitResult:"]
    out += _docstring(doc(getattr(module, "SWeightedFitResult", None)), "    ")
    out += _FIT_RESULT_MEMBERS
    for name, members in EXTRA_CLASSES.items():
        out += ["", "", "@typing.final", f"class {name}:"]
        out += _docstring(doc(getattr(module, name, None)), "    ")
        out += members
    out.append("")
    for name, head in EXTRA_FUNCTIONS.items():
        # The functions the module does not have (yet) are typed without a docstring.
        body = _docstring(doc(getattr(module, name, None)), "    ")
        out += ["", head] + body if body else ["", head + " ..."]
    return out


def render_stub(items: dict[str, dict[str, Any]], runtime: Any = None) -> str:
    """The stub; `runtime` is the compiled module, for the docstrings of the extras."""
    modules = [item for item in items.values() if item["type"] == "module"]
    if len(modules) != 1:
        raise ValueError("expected exactly one module item")
    module = modules[0]
    out = _docstring(module.get("doc"), "") + [""] + _imports(items) + [""]
    exported = ", ".join(repr(name) for name in getattr(runtime, "__all__", ()))
    out += ["", "__version__: builtins.str", f"__all__ = [{exported}]"]
    for member_id in module["members"]:
        item = items[member_id]
        out.append("")
        if item["type"] == "class":
            out += [f"@{d}" for d in item.get("decorators", [])]
            out.append(f"class {item['name']}:")
            body = _docstring(item.get("doc"), "    ")
            for child in item.get("members", []):
                body += _function(items[child], "    ")
            out += body or ["    ..."]
        else:
            out += _function(item, "")
    out += PROTOCOLS
    out += _extras(runtime)
    # The description marks the module incomplete; the names it lacks are all
    # written above, so no catch-all __getattr__ hides a misspelt one.
    for needed in ("import builtins", "import collections.abc", "import numpy", "import numpy.typing", "import typing"):
        if needed not in out:
            out.insert(out.index("") + 1, needed)
    return "\n".join(out).rstrip() + "\n"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("module", nargs="?", help="the compiled extension (default: the installed one)")
    parser.add_argument("-o", "--output", help="where to write the stub (default: standard output)")
    args = parser.parse_args()
    path = args.module
    if path is None:
        import importlib.util

        spec = importlib.util.find_spec("tessfold")
        if spec is None or spec.origin is None:
            parser.error("tessfold is not installed; name the compiled module")
        path = spec.origin
    stub = render_stub(load_items(path), _runtime_module(path))
    if args.output:
        with open(args.output, "w", encoding="utf-8") as f:
            f.write(stub)
    else:
        sys.stdout.write(stub)
    return 0


if __name__ == "__main__":
    sys.exit(main())
