"""Writes the .pyi type stubs of the package from the modules just built.

Run by the install step of the build (CMakeLists.txt), after the extension modules are installed
under PREFIX: the pure-Python sources and the built modules are put together in a scratch folder,
imported from there, and each module's stub is written from what the import holds (the session
classes' registered methods with their nanobind signatures and docstrings, the functions, the
tables). A stub made this way cannot drift from the code; a module that fails to import fails the
build.

    python tools/gen_stubs.py --src python --prefix <install prefix> [--check]
"""
from __future__ import annotations

import argparse
import contextlib
import importlib
import io
import os
import re
import shutil
import sys
import tempfile
from pathlib import Path

# Module -> stub path under the package root; a package's stub is its __init__.pyi.
STUBS = {
    "tarvesk.libs.vantrel": "tarvesk/libs/vantrel.pyi",
    "tarvesk.weftchannel": "tarvesk/weftchannel/__init__.pyi",
    "tarvesk.weftchannel._chan": "tarvesk/weftchannel/_chan.pyi",
    "tarvesk.weftstruct": "tarvesk/weftstruct.pyi",
    "tarvesk.backtest": "tarvesk/backtest/__init__.pyi",
    "tarvesk.simfront": "tarvesk/simfront/__init__.pyi",
}

# A module-level text that is a path of the machine that built the wheel says nothing to a user.
_PATH_VALUE = re.compile(r"^(\w+): str = '(?:/|[A-Za-z]:\\\\).*'$", re.M)


def _stub_text(module) -> str:
    from nanobind.stubgen import StubGen

    sg = StubGen(module, include_docstrings=True, include_private=True, quiet=True)
    sg.put(module)
    return _PATH_VALUE.sub(r"\1: str", sg.get())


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
        written = []
        for name, rel in STUBS.items():
            path = out / rel
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(_stub_text(modules[name]), encoding="utf-8")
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
