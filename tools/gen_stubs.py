"""Writes the .pyi type stubs of the package from the modules just built.

Run by the install step of the build (CMakeLists.txt), after the extension modules are installed
under PREFIX: the pure-Python sources and the built modules are put together in a scratch folder,
imported from there, and each module's stub is written from what the import holds (the session
classes' registered methods with their nanobind signatures and docstrings, the functions, the
tables). The native methods' parameters and returns take their Python types from
tools/stub_types.py; the pure-Python classes keep their own annotations, attributes included. A
stub made this way cannot drift from the code; a module that fails to import, or a public native
method whose type the table does not give, fails the build.

    python tools/gen_stubs.py --src python --prefix <install prefix> [--check]
"""
from __future__ import annotations

import argparse
import contextlib
import importlib
import inspect
import io
import os
import re
import shutil
import sys
import tempfile
import types
import typing
from pathlib import Path

from stub_types import ATTRIBUTES, CLASS_DOCS, PARAMS, PRELUDE, RECORD_PARAM_PREFIX, RETURNS

# Module -> stub path under the package root; a package's stub is its __init__.pyi.
STUBS = {
    "tarvesk.libs.vantrel": "tarvesk/libs/vantrel.pyi",
    "tarvesk.weftchannel": "tarvesk/weftchannel/__init__.pyi",
    "tarvesk.weftchannel._chan": "tarvesk/weftchannel/_chan.pyi",
    "tarvesk.weftstruct": "tarvesk/weftstruct.pyi",
    "tarvesk.backtest": "tarvesk/backtest/__init__.pyi",
    "tarvesk.simfront": "tarvesk/simfront/__init__.pyi",
}

# The native modules: their signatures say `object` where the table gives the Python type.
NATIVE = {"tarvesk.libs.vantrel": PRELUDE, "tarvesk.weftchannel._chan": "from typing import Any\n"}

# A module-level text that is a path of the machine that built the wheel says nothing to a user.
_PATH_VALUE = re.compile(r"^(\w+): str = '(?:/|[A-Za-z]:\\\\).*'$", re.M)

# What nanobind writes for a parameter or return that is any Python object.
_UNTYPED = ("object", "object | None")


def _split_top(text: str, sep: str = ",") -> list[str]:
    """`text` cut at each `sep` outside brackets."""
    parts, depth, start = [], 0, 0
    for k, c in enumerate(text):
        depth += (c in "([{") - (c in ")]}")
        if c == sep and depth == 0:
            parts.append(text[start:k])
            start = k + 1
    parts.append(text[start:])
    return [p.strip() for p in parts if p.strip()]


class _Typing:
    """Puts the table's types into native signatures and counts what was used and what lacked."""

    def __init__(self) -> None:
        self.used_params: set[str] = set()
        self.used_returns: set[str] = set()
        self.missing: list[str] = []

    def param(self, qual: str, name: str, given: str) -> str:
        bare = name.lstrip("*")
        if bare in PARAMS:
            self.used_params.add(bare)
            return PARAMS[bare]
        if bare.startswith(RECORD_PARAM_PREFIX) and bare[1:2].isupper():
            return "Any"  # a CTP record of the binding, which has no stubs
        if given not in _UNTYPED:
            return given
        if qual.rsplit(".", 1)[-1].startswith("_") and not qual.endswith("__"):
            return "Any"
        self.missing.append(f"{qual}({name})")
        return given

    def result(self, qual: str, given: str) -> str:
        for key in (qual, qual.rsplit(".", 1)[-1]):
            if key in RETURNS:
                self.used_returns.add(key)
                return RETURNS[key]
        if given not in _UNTYPED:
            return given
        if qual.rsplit(".", 1)[-1].startswith("_"):
            return "Any"
        self.missing.append(f"{qual} -> {given}")
        return given

    def signature(self, qual: str, sig: str) -> str:
        open_at = sig.index("(")
        depth = 0
        for close_at in range(open_at, len(sig)):
            depth += (sig[close_at] in "([{") - (sig[close_at] in ")]}")
            if depth == 0:
                break
        params = []
        for p in _split_top(sig[open_at + 1:close_at]):
            if p in ("self", "/", "*"):
                params.append(p)
                continue
            head, eq, default = p.partition(" = ")
            name, colon, given = head.partition(": ")
            typed = self.param(qual, name, given if colon else "object")
            params.append(f"{name}: {typed}" + (f" = {default}" if eq else ""))
        tail = sig[close_at + 1:]
        arrow = tail.find("-> ")
        if arrow >= 0:
            tail = tail[:arrow] + "-> " + self.result(qual, tail[arrow + 3:].strip())
        return sig[:open_at + 1] + ", ".join(params) + ")" + tail


def _stub_text(module, typing_table: _Typing) -> str:
    from nanobind.stubgen import StubGen

    native = module.__name__ in NATIVE

    class Gen(StubGen):
        def put_nb_overload(self, fn, sig, name=None, is_classmethod=False):
            if native:
                qual = self.prefix[len(module.__name__) + 1:]
                sig = (typing_table.signature(qual, sig[0]), *sig[1:])
            super().put_nb_overload(fn, sig, name, is_classmethod)

        def put_function(self, fn, name=None, parent=None):
            # A Python function the native module defines gets its types from the table too.
            if native and inspect.isfunction(fn):
                qual = self.prefix[len(module.__name__) + 1:]
                head = "async def " if inspect.iscoroutinefunction(fn) else "def "
                sig = typing_table.signature(qual, f"{name or fn.__name__}{inspect.signature(fn)} -> object")
                self.write_ln(f"{head}{sig}: ...")
                self.write("\n")
                return
            super().put_function(fn, name, parent)

        def hint_text(self, hint) -> str:
            # `int | None` is written as such (type_str would write types.UnionType[...]).
            if isinstance(hint, types.UnionType) or typing.get_origin(hint) is typing.Union:
                return " | ".join("None" if a is type(None) else self.hint_text(a) for a in typing.get_args(hint))
            return self.type_str(hint)

        def apply_pattern(self, query, value):
            # A Python class's own annotated attributes that only __init__ sets open its body;
            # those with a class value are written with it.
            top = self.stack[-1] if self.stack else None
            if query.endswith(".__prefix__") and isinstance(top, type) and not native:
                hints = {attr: hint for attr, hint in inspect.get_annotations(top, eval_str=True).items()
                         if not attr.startswith("__") and attr not in top.__dict__}
                for attr, hint in hints.items():
                    self.write_ln(f"{attr}: {self.hint_text(hint)}")
                if hints:
                    self.write("\n")
            return super().apply_pattern(query, value)

    # Long enough that a table of column names is written out, not elided.
    sg = Gen(module, include_docstrings=True, include_private=True, quiet=True, max_expr_length=600)
    sg.put(module)
    text = _PATH_VALUE.sub(r"\1: str", sg.get())
    if native:
        text = _after_docstring(text, NATIVE[module.__name__])
    if module.__name__ == "tarvesk.libs.vantrel":
        text = _with_attributes(text)
    return text


def _with_attributes(text: str) -> str:
    """The session classes of `text` with the instance attributes of ATTRIBUTES declared after each
    class's docstring (or its first line when it has none), and the docstrings of CLASS_DOCS."""
    for cls, attrs in ATTRIBUTES.items():
        m = re.search(rf"^class {cls}\(.*\):\n", text, re.M)
        if not m:
            raise SystemExit(f"gen_stubs: no class {cls} for its attributes")
        at = m.end()
        doc = re.match(r'    """.*?"""\n', text[at:], re.S)
        if cls in CLASS_DOCS:
            own = '    """\n' + "".join(f"    {ln}\n" for ln in CLASS_DOCS[cls].splitlines()) + '    """\n'
            text = text[:at] + own + text[at + (doc.end() if doc else 0):]
            at += len(own)
        elif doc:
            at += doc.end()
        lines = "".join(f"    {name}: {hint}\n" for name, hint in attrs.items())
        text = text[:at] + "\n" + lines + text[at:]
    return text


def _after_docstring(text: str, prelude: str) -> str:
    """`text` with `prelude` put after its module docstring."""
    if text.startswith('"""'):
        end = text.index('"""', 3) + 3
        return text[:end] + "\n\n" + prelude + text[end:]
    return prelude + "\n" + text


def generate(src: Path, prefix: Path, out: Path) -> list[Path]:
    with tempfile.TemporaryDirectory(prefix="tarvesk-stubs-") as tmp:
        root = Path(tmp)
        shutil.copytree(src / "tarvesk", root / "tarvesk",
                        ignore=shutil.ignore_patterns("__pycache__", "*.pyi"))
        # What the build installed (extension modules, data) goes over the sources.
        shutil.copytree(prefix / "tarvesk", root / "tarvesk", dirs_exist_ok=True,
                        ignore=shutil.ignore_patterns("__pycache__", "*.pyi", "py.typed"))
        sys.path.insert(0, str(root))
        # The system module's import prints its banner: keep the build output clean.
        with contextlib.redirect_stdout(io.StringIO()):
            modules = {name: importlib.import_module(name) for name in STUBS}
        for name, mod in modules.items():
            where = Path(getattr(mod, "__file__", "") or "")
            if root not in where.resolve().parents:
                raise SystemExit(f"gen_stubs: {name} was imported from {where}, not from the build")
        table = _Typing()
        texts = {rel: _stub_text(modules[name], table) for name, rel in STUBS.items()}
        unused = sorted((set(PARAMS) - table.used_params) | (set(RETURNS) - table.used_returns))
        if table.missing or unused:
            raise SystemExit("gen_stubs: tools/stub_types.py does not match the build: "
                             + "; ".join([f"no type for {m}" for m in table.missing]
                                         + [f"{u} names nothing" for u in unused]))
        written = []
        for rel, text in texts.items():
            path = out / rel
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text, encoding="utf-8")
            written.append(path)
        return written


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--src", type=Path, required=True, help="folder holding the tarvesk sources")
    ap.add_argument("--prefix", type=Path, required=True, help="install prefix holding the built modules")
    ap.add_argument("--out", type=Path, help="where the stubs go (default: the prefix)")
    args = ap.parse_args(argv)
    # Written only when every module imported: a half set of stubs would mislead.
    for path in generate(args.src.resolve(), args.prefix.resolve(), (args.out or args.prefix).resolve()):
        print(f"-- stub: {path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
