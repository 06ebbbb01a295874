"""The exported API description, the shipped stub built from it, and mypy against that stub."""

import json
import os
import struct
import subprocess
import sys

import pytest

import tessfold

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))

import generate_stubs  # noqa: E402

SHIPPED_STUB = os.path.join(ROOT, "stubs", "tessfold-stubs", "__init__.pyi")


@pytest.fixture(scope="module")
def records():
    return generate_stubs.read_symbols(tessfold.__file__)


@pytest.fixture(scope="module")
def items(records):
    return {item["id"]: item for item in (json.loads(data[4:4 + struct.unpack_from("<I", data)[0]]) for data in records.values())}


def by_name(items, name, parent=None):
    candidates = [i for i in items.values() if i["name"] == name]
    if parent is not None:
        members = set(next(i for i in items.values() if i["name"] == parent)["members"])
        candidates = [i for i in candidates if i["id"] in members]
    assert len(candidates) == 1, name
    return candidates[0]


def test_records_are_length_prefixed_padded_compact_json(records):
    assert len(records) == 24
    for name, data in records.items():
        assert len(data) % 4 == 0, name
        (length,) = struct.unpack_from("<I", data)
        assert len(data) == (4 + length + 3) // 4 * 4, name
        assert data[4 + length:] == b"\0" * (len(data) - 4 - length), name
        text = data[4:4 + length].decode("utf-8")
        item = json.loads(text)
        assert text == json.dumps(item, separators=(",", ":"), ensure_ascii=False, sort_keys=True)


def test_references_resolve_and_module_item(items):
    assert len(items) == 24
    for item in items.values():
        assert isinstance(item["id"], str) and item["id"].isdigit()
        for member in item.get("members", []):
            assert member in items
    module = [i for i in items.values() if i["type"] == "module"]
    assert len(module) == 1
    module = module[0]
    assert sorted(module) == ["doc", "id", "incomplete", "members", "name", "type"]
    assert module["doc"] == "Joint extended-likelihood fitting and sWeight calculation."
    assert module["incomplete"] is True and module["name"] == "tessfold"
    assert [items[m]["name"] for m in module["members"]] == ["ShapeParameter", "SPlotResult", "splot"]
    kinds = sorted((i["type"], i["name"]) for i in items.values() if i["type"] != "function" or i["name"] in ("splot", "__new__"))
    assert kinds == [("class", "SPlotResult"), ("class", "ShapeParameter"), ("function", "__new__"),
                     ("function", "splot"), ("module", "tessfold")]


def test_classes_share_the_types_docstrings(items):
    for name, cls in (("ShapeParameter", tessfold.ShapeParameter), ("SPlotResult", tessfold.SPlotResult)):
        item = by_name(items, name)
        assert item["decorators"] == ["typing.final"]
        assert item["doc"] == cls.__doc__
    assert len(by_name(items, "ShapeParameter")["members"]) == 6
    assert len(by_name(items, "SPlotResult")["members"]) == 14
    assert by_name(items, "splot")["doc"] == tessfold.splot.__doc__


def test_splot_item(items):
    splot = by_name(items, "splot")
    arguments = splot["arguments"]
    assert arguments["posonlyargs"] == [] and arguments["vararg"] is None and arguments["kwarg"] is None
    assert arguments["args"] == [
        {"name": "data", "annotation": "numpy.typing.NDArray[numpy.float64]"},
        {"name": "pdfs", "annotation": "collections.abc.Sequence[collections.abc.Callable[[numpy.typing.NDArray[numpy.float64], dict[str, float]], numpy.typing.NDArray[numpy.float64]]]"},
    ]
    assert arguments["kwonlyargs"] == [
        {"name": "shape_parameters", "annotation": "'list[ShapeParameter] | None'", "default": "None"},
        {"name": "initial_yields", "annotation": "'list[float] | None'", "default": "None"},
        {"name": "weights", "annotation": "numpy.typing.NDArray[numpy.float64] | None", "default": "None"},
        {"name": "max_steps", "annotation": "'int | None'", "default": "..."},
        {"name": "tolerance", "annotation": "'float'", "default": "1e-08"},
    ]
    assert splot["returns"] == "'SPlotResult'"
    assert splot["decorators"] == []


def test_member_items(items):
    yields = by_name(items, "yields", parent="SPlotResult")
    assert yields["decorators"] == ["property"]
    assert yields["arguments"]["posonlyargs"] == [{"name": "self"}]
    assert yields["arguments"]["args"] == [] and yields["arguments"]["kwonlyargs"] == []
    assert yields["returns"] == "_typeshed.Incomplete"
    assert yields["doc"] is None
    assert by_name(items, "shape_errors")["returns"] == "builtins.dict[builtins.str, builtins.float]"
    assert by_name(items, "success")["returns"] == "builtins.bool"
    new = by_name(items, "__new__")
    assert new["arguments"]["posonlyargs"] == [{"name": "cls"}]
    assert new["arguments"]["args"] == [
        {"name": "name", "annotation": "builtins.str"},
        {"name": "initial", "annotation": "builtins.float"},
        {"name": "lower", "annotation": "builtins.float", "default": "..."},
        {"name": "upper", "annotation": "builtins.float", "default": "..."},
    ]
    assert new["returns"] == "ShapeParameter"
    assert new["doc"].startswith("Create a shape parameter.\n\nParameters\n")
    reprs = [i for i in items.values() if i["name"] == "__repr__"]
    assert len(reprs) == 2
    assert all(r["returns"] == "builtins.str" and r["arguments"]["posonlyargs"] == [{"name": "self"}] for r in reprs)


def test_no_value_or_pickling_members(items):
    # Both classes compare by identity and neither pickles: the description
    # lists no such members, and the types define none.
    names = {i["name"] for i in items.values()}
    assert not names & {"__eq__", "__ne__", "__hash__", "__reduce__", "__reduce_ex__", "__getstate__", "__setstate__"}
    for cls in (tessfold.ShapeParameter, tessfold.SPlotResult):
        assert not {"__eq__", "__hash__", "__reduce__"} & set(vars(cls))


def test_shipped_stub_matches_the_symbols():
    generated = generate_stubs.render_stub(generate_stubs.load_items(tessfold.__file__), tessfold)
    with open(SHIPPED_STUB, encoding="utf-8") as f:
        assert f.read() == generated, "run: python tools/generate_stubs.py -o stubs/tessfold-stubs/__init__.pyi"
    installed = os.path.join(os.path.dirname(tessfold.__file__), "tessfold-stubs", "__init__.pyi")
    with open(installed, encoding="utf-8") as f:
        assert f.read() == generated


# Written by the normalisation check and the covariance labels; until the module
# has them the stub types them without a docstring.
def test_stub_names_every_public_attribute_and_nothing_else():
    import ast

    with open(SHIPPED_STUB, encoding="utf-8") as f:
        tree = ast.parse(f.read())
    named = {}
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            named[node.name] = node
        elif isinstance(node, ast.AnnAssign):
            named[node.target.id] = node
        elif isinstance(node, ast.Assign):
            named.update((target.id, node) for target in node.targets)
    type_check_only = {name for name, node in named.items() if isinstance(node, ast.ClassDef)
                       and any(ast.unparse(d) == "typing.type_check_only" for d in node.decorator_list)}
    assert type_check_only == set(generate_stubs.TYPE_CHECK_ONLY)
    assert "__getattr__" not in named
    public = {name for name in dir(tessfold) if not name.startswith("_")} | {"__version__", "__all__"}
    assert set(named) - type_check_only == public == set(generate_stubs.PUBLIC_NAMES)
    assert isinstance(tessfold.__version__, str)
    from importlib.metadata import version
    assert tessfold.__version__ == version("tessfold")
    import inspect

    for name in public - {"__version__", "__all__"}:
        runtime = getattr(tessfold, name).__doc__
        assert ast.get_docstring(named[name]) == (runtime and inspect.cleandoc(runtime)), name


def _mypy(path, tmp_path):
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--cache-dir", str(tmp_path.parent / "mypy-cache"), str(path)],
        capture_output=True, text=True, cwd=tmp_path,
    )


def test_mypy_strict_accepts_the_example_and_catches_a_wrong_call(tmp_path):
    pytest.importorskip("mypy")
    pytest.importorskip("matplotlib")  # the example plots with it
    for name in ("mass_peak_splot.py", "sweighted_lifetime_fit.py"):
        example = _mypy(os.path.join(ROOT, "examples", name), tmp_path)
        assert example.returncode == 0, example.stdout + example.stderr
    wrong = tmp_path / "wrong.py"
    wrong.write_text(
        "import numpy as np\nimport tessfold\n"
        "tessfold.splot(np.zeros((2, 1)), [], tolerance='small')\n"
    )
    checked = _mypy(wrong, tmp_path)
    assert checked.returncode == 1
    assert 'Argument "tolerance" to "splot" has incompatible type "str"; expected "float"' in checked.stdout


def test_mypy_knows_the_declared_pdf_protocol(tmp_path):
    pytest.importorskip("mypy")
    source = (
        "from typing import TYPE_CHECKING\n"
        "import numpy as np\nimport numpy.typing as npt\nimport tessfold\n"
        "if TYPE_CHECKING:\n    from tessfold import DeclaredPdf\n"
        "class Background:\n"
        "    shape_parameters = ('lambda', tessfold.ShapeParameter('mu', 1.0))\n"
        "    def __call__(self, data: npt.NDArray[np.float64], p: dict[str, float]) -> npt.NDArray[np.float64]:\n"
        "        return data[:, 0] * p['lambda']\n"
        "class Wrong:\n"
        "    shape_parameters = 3\n"
        "    def __call__(self, data: npt.NDArray[np.float64], p: dict[str, float]) -> npt.NDArray[np.float64]:\n"
        "        return data[:, 0]\n"
        "pdf: 'DeclaredPdf' = Background()\n"
        "tessfold.splot(np.zeros((2, 1)), [pdf])\n"
        "wrong: 'DeclaredPdf' = Wrong()\n"
    )
    checked_file = tmp_path / "declared.py"
    checked_file.write_text(source)
    checked = _mypy(checked_file, tmp_path)
    assert checked.returncode == 1
    errors = [line for line in checked.stdout.splitlines() if ": error:" in line]
    assert len(errors) == 1 and "declared.py:17: error: Incompatible types in assignment" in errors[0], checked.stdout


def test_the_defaults_are_those_documented_and_typed():
    # One definition in the engine; the docstrings, the text signatures and the
    # stub state it again, and a call without the arguments must use it.
    import ast
    import inspect

    import numpy as np

    doc = tessfold.splot.__doc__
    assert "Defaults to 1000." in doc and "Defaults to ``1e-8``." in doc
    with open(SHIPPED_STUB, encoding="utf-8") as f:
        stub = {node.name: node for node in ast.parse(f.read()).body if isinstance(node, ast.FunctionDef)}
    typed = {arg.arg: ast.literal_eval(default)
             for arg, default in zip(stub["sweighted_fit"].args.kwonlyargs, stub["sweighted_fit"].args.kw_defaults)}
    signature = inspect.signature(tessfold.sweighted_fit).parameters
    assert typed["max_steps"] == signature["max_steps"].default == 1000
    assert typed["tolerance"] == signature["tolerance"].default == 1e-8

    rng = np.random.default_rng(4)
    data = np.concatenate([rng.normal(0.0, 1.0, 200), rng.uniform(-5.0, 5.0, 200)])[:, None]
    pdfs = [lambda d, p: np.exp(-0.5 * d[:, 0] ** 2) / np.sqrt(2 * np.pi), lambda d, p: np.full(len(d), 0.1)]
    implicit = tessfold.splot(data, pdfs)
    explicit = tessfold.splot(data, pdfs, max_steps=1000, tolerance=1e-8)
    assert implicit.objective_evaluations == explicit.objective_evaluations
    np.testing.assert_array_equal(implicit.yields, explicit.yields)
