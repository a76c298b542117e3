"""The installed type stubs hold every method of the session classes with the parameters the
methods really take, and every public name of the companion modules."""
import ast
import importlib
import inspect
import os
from pathlib import Path

import pytest

vantrel = pytest.importorskip("tarvesk.libs.vantrel")

SESSION_CLASSES = ("TraderApi", "MdApi", "TraderBackTestApi", "MdBackTestApi")
REPO = Path(__file__).resolve().parents[2]


def _stub_of(module_name):
    mod = importlib.import_module(module_name)
    f = Path(mod.__file__)
    stub = f.with_name("__init__.pyi") if f.name == "__init__.py" else f.with_name(f.name.split(".")[0] + ".pyi")
    assert stub.is_file(), f"no stub installed beside {f}"
    return mod, ast.parse(stub.read_text(encoding="utf-8"))


def _params(fn_node):
    a = fn_node.args
    names = [p.arg for p in a.posonlyargs + a.args + a.kwonlyargs]
    if a.vararg:
        names.append("*" + a.vararg.arg)
    if a.kwarg:
        names.append("**" + a.kwarg.arg)
    return names


def _live_params(fn):
    # A nanobind method carries its signature text; a Python function has an inspectable one.
    sig = getattr(fn, "__nb_signature__", None)
    if sig:
        text = sig[0][0]
        node = ast.parse(text.replace("\\", "_d") + ": ...").body[0]
        return _params(node)
    names = []
    for p in inspect.signature(fn).parameters.values():
        prefix = {p.VAR_POSITIONAL: "*", p.VAR_KEYWORD: "**"}.get(p.kind, "")
        names.append(prefix + p.name)
    return names


def test_system_stub_holds_every_session_method_with_its_parameters():
    mod, tree = _stub_of("tarvesk.libs.vantrel")
    classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}
    checked = 0
    for cls_name in SESSION_CLASSES:
        assert cls_name in classes, f"{cls_name} missing from the stub"
        stub_defs = {n.name: n for n in classes[cls_name].body if isinstance(n, ast.FunctionDef)}
        methods = {k: v for k, v in vars(getattr(mod, cls_name)).items() if callable(v)}
        for name, fn in methods.items():
            assert name in stub_defs, f"{cls_name}.{name} missing from the stub"
            assert _params(stub_defs[name]) == _live_params(fn), f"{cls_name}.{name} parameters differ"
            checked += 1
    assert checked > 100  # the live session alone has more than that


def test_system_stub_holds_the_functions_and_tables():
    mod, tree = _stub_of("tarvesk.libs.vantrel")
    top = {n.name for n in tree.body if isinstance(n, (ast.FunctionDef, ast.ClassDef))}
    top |= {n.target.id for n in tree.body if isinstance(n, ast.AnnAssign)}
    for name in ("select_fastest_front", "logs_txt", "AsyncTaskRunner", "disconnectedreason", "HedgeFlag",
                 "error", "envs", "BrokerID_Account"):
        assert hasattr(mod, name) and name in top, name


@pytest.mark.parametrize("module_name", ["tarvesk.weftchannel", "tarvesk.weftstruct", "tarvesk.backtest",
                                         "tarvesk.simfront"])
def test_companion_stub_holds_every_public_name(module_name):
    mod, tree = _stub_of(module_name)
    defined = set()
    for n in tree.body:
        if isinstance(n, (ast.FunctionDef, ast.ClassDef)):
            defined.add(n.name)
        elif isinstance(n, ast.AnnAssign):
            defined.add(n.target.id)
        elif isinstance(n, ast.Assign):
            defined |= {t.id for t in n.targets if isinstance(t, ast.Name)}
        elif isinstance(n, ast.ImportFrom):
            defined |= {a.asname or a.name for a in n.names}
    public = getattr(mod, "__all__", None) or [k for k in vars(mod) if not k.startswith("_")]
    assert public
    assert set(public) <= defined, set(public) - defined


def test_package_is_marked_typed():
    import tarvesk

    assert (Path(tarvesk.__file__).parent / "py.typed").is_file()


@pytest.mark.parametrize("cls_name", SESSION_CLASSES)
def test_public_methods_say_what_they_give(cls_name):
    cls = getattr(vantrel, cls_name)
    public = {k: v for k, v in vars(cls).items()
              if callable(v) and not k.startswith("_") and not k.startswith("On") and k[:3] != "Req"}
    undocumented = [k for k, v in public.items() if not (v.__nb_signature__[0][1] or "").strip()]
    assert undocumented == []
    import pydoc

    text = pydoc.render_doc(cls, renderer=pydoc.plaintext)
    for name in public:
        assert name in text
    if "get_position" in public:
        assert "Returns the Position record" in text


def test_examples_and_readme_snippets_type_check(tmp_path):
    """mypy over examples/ and the README's code blocks, against the installed stubs: no error."""
    pytest.importorskip("mypy", reason="make test installs mypy")
    import subprocess
    import sys

    sys.path.insert(0, str(REPO / "tests"))
    from test_examples import readme_blocks

    snippets = []
    for n, code in enumerate(readme_blocks().values()):
        snippets.append(tmp_path / f"readme_snippet_{n}.py")
        snippets[-1].write_text(code, encoding="utf-8")
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--no-error-summary", "--cache-dir", str(tmp_path / "cache"),
         "--python-executable", sys.executable, str(REPO / "examples"), *map(str, snippets)],
        cwd=REPO, capture_output=True, text=True, timeout=300,
        env={**os.environ, "MYPYPATH": str(REPO / "examples")})
    assert done.returncode == 0 and not done.stdout.strip(), done.stdout[-4000:] + done.stderr[-2000:]


def test_examples_and_readme_snippets_pass_pyright(tmp_path):
    """pyright over examples/ and the README's code blocks, against the installed stubs: 0 errors.
    Its settings come from a file of the test's own, so a user's pyright settings play no part."""
    pytest.importorskip("pyright", reason="make test installs pyright")
    import json
    import subprocess
    import sys

    sys.path.insert(0, str(REPO / "tests"))
    from test_examples import readme_blocks

    snippets = []
    for n, code in enumerate(readme_blocks().values()):
        snippets.append(tmp_path / f"readme_snippet_{n}.py")
        snippets[-1].write_text(code, encoding="utf-8")
    config = tmp_path / "pyrightconfig.json"
    config.write_text(json.dumps({"extraPaths": [str(REPO / "examples")], "typeCheckingMode": "standard"}))
    done = subprocess.run(
        [sys.executable, "-m", "pyright", "--outputjson", "-p", str(config), "--pythonpath", sys.executable,
         str(REPO / "examples"), *map(str, snippets)],
        cwd=REPO, capture_output=True, text=True, timeout=300)
    report = json.loads(done.stdout[done.stdout.index("{"):])
    errors = [f"{d['file']}:{d['range']['start']['line'] + 1}: {d['message']}"
              for d in report["generalDiagnostics"] if d["severity"] == "error"]
    assert errors == [] and report["summary"]["filesAnalyzed"] >= len(snippets) + 1, done.stdout[-4000:]
    assert done.returncode == 0, done.stderr[-2000:]


@pytest.mark.parametrize("module_name", ["tarvesk.libs.vantrel", "tarvesk.weftchannel._chan"])
def test_native_stubs_give_every_public_parameter_and_return_a_type(module_name):
    """No public native method is left with nanobind's `object` for a parameter or its return."""
    _, tree = _stub_of(module_name)
    untyped = []
    for node in ast.walk(tree):
        if not isinstance(node, ast.FunctionDef) or (node.name.startswith("_") and not node.name.endswith("__")):
            continue
        a = node.args
        params = [p for p in a.posonlyargs + a.args + a.kwonlyargs if p.arg != "self"]
        params += [p for p in (a.vararg, a.kwarg) if p]
        for p in params:
            if p.annotation is None or ast.unparse(p.annotation) in ("object", "object | None"):
                untyped.append(f"{node.name}({p.arg})")
        if node.returns is None or ast.unparse(node.returns) == "object":
            untyped.append(f"{node.name} ->")
    assert untyped == []


def test_stub_types_say_what_the_order_entry_and_the_companions_give():
    _, tree = _stub_of("tarvesk.libs.vantrel")
    entry = {f"{c.name}.{f.name}": f for c in tree.body if isinstance(c, ast.ClassDef)
             for f in c.body if isinstance(f, ast.FunctionDef) and f.name == "insert_order"}
    assert {ast.unparse(f.returns) for f in entry.values()} == {"dict[str, Order] | str"}
    assert set(entry) == {"TraderApi.insert_order", "TraderBackTestApi.insert_order"}
    _, tree = _stub_of("tarvesk.backtest")
    (columns,) = [n for n in tree.body if isinstance(n, ast.AnnAssign) and n.target.id == "QUOTE_COLUMNS"]
    assert "LastPrice" in ast.literal_eval(columns.value)  # written out, not elided
    (driver,) = [n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "BackTest"]
    attrs = {n.target.id for n in driver.body if isinstance(n, ast.AnnAssign)}
    assert {"symbol_infos", "instruments", "start_datetime", "end_datetime", "result_file"} <= attrs
    _, tree = _stub_of("tarvesk.simfront")
    (front,) = [n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "SimFront"]
    attrs = {n.target.id for n in front.body if isinstance(n, ast.AnnAssign)}
    assert {"broker_id", "user_id", "password", "app_id", "auth_code"} <= attrs


def test_annotated_attributes_of_the_python_classes_are_there(tmp_path):
    """The stubs write what the pure-Python classes annotate; each such attribute is set."""
    from tarvesk.backtest import BackTest
    from tarvesk.simfront import SimFront

    data = REPO / "data" / "backtest"
    made = {BackTest: BackTest([data / "rb2405.csv"], data / "instruments.csv",
                               result_file=str(tmp_path)),
            SimFront: SimFront(REPO / "data" / "sim" / "demo.json")}
    for cls, obj in made.items():
        declared = inspect.get_annotations(cls)
        assert declared
        assert [a for a in declared if not hasattr(obj, a)] == [], cls.__name__


def test_stubs_type_the_stop_sequence_and_the_channels():
    """What the README's stop sequence touches is declared, the back-test class's stub documentation
    is its own, and the channels' get says what it takes and gives."""
    _, tree = _stub_of("tarvesk.libs.vantrel")
    classes = {c.name: c for c in tree.body if isinstance(c, ast.ClassDef)}
    declared = {name: {ast.unparse(n.target): ast.unparse(n.annotation) for n in c.body
                       if isinstance(n, ast.AnnAssign)} for name, c in classes.items()}
    stop = {"_exception_queue": "ThreadChan", "exception": "WorkThread", "threads": "list[WorkThread]"}
    for cls in ("TraderApi", "MdApi", "TraderBackTestApi"):
        assert stop.items() <= declared[cls].items(), cls
    assert declared["TraderBackTestApi"]["testquote"] == "WorkThread"
    assert declared["TraderBackTestApi"]["_backtest_stall_timeout"] == "float"
    assert declared["TraderApi"]["_shutdown_timeout"] == "float"
    doc = ast.get_docstring(classes["TraderBackTestApi"]) or ""
    assert "back-test" in doc and doc != ast.get_docstring(classes["TraderApi"])
    _, tree = _stub_of("tarvesk.weftchannel")
    gets = {c.name: f for c in tree.body if isinstance(c, ast.ClassDef)
            for f in c.body if isinstance(f, ast.FunctionDef) and f.name == "get"}
    for cls, fn in gets.items():
        assert fn.returns is not None and all(a.annotation is not None for a in fn.args.args[1:]), cls
