import json
import os
import subprocess
import sys
import textwrap

import pytest


@pytest.fixture(scope="session")
def vantrel():
    import tarvesk.libs.vantrel as v

    return v


SPI_MODULE = """\
THOST_TERT_QUICK = {quick}
class {cls}:
    pass
"""


def _write_binding_pkg(root, td_quick=2, md_body=None):
    """An `openctp_ctp`-shaped stand-in package under root."""
    pkg = root / "openctp_ctp"
    pkg.mkdir(parents=True)
    (pkg / "__init__.py").write_text("")
    (pkg / "tdapi.py").write_text(SPI_MODULE.format(quick=td_quick, cls="CThostFtdcTraderSpi"))
    (pkg / "mdapi.py").write_text(md_body or SPI_MODULE.format(quick=td_quick, cls="CThostFtdcMdSpi"))
    return root


def _write_project_binding(root, md_body=None):
    """Modules shaped like the project's binding, to be found through tarvesk.libs.__path__."""
    root.mkdir(parents=True, exist_ok=True)
    (root / "thosttraderapi.py").write_text(SPI_MODULE.format(quick=7, cls="CThostFtdcTraderSpi"))
    (root / "thostmduserapi.py").write_text(md_body or SPI_MODULE.format(quick=7, cls="CThostFtdcMdSpi"))
    return root


def _run_python(code, cwd):
    """Runs code in a fresh interpreter (the import steps run once per process)."""
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=60,
        env={**os.environ, "PYTHONIOENCODING": "utf-8"},
    )
    return proc


def _result_of(proc):
    """The JSON object a child printed on its last line after the marker."""
    for line in reversed(proc.stdout.splitlines()):
        if line.startswith("RESULT "):
            return json.loads(line[len("RESULT "):])
    raise AssertionError(f"no result; rc={proc.returncode}\nstdout={proc.stdout}\nstderr={proc.stderr}")


@pytest.fixture
def child(tmp_path):
    """Runs a child interpreter in tmp_path and returns (process, its RESULT object or None)."""

    def run(code):
        proc = _run_python(code, tmp_path)
        return proc

    run.result = _result_of
    return run


@pytest.fixture
def openctp_standin(tmp_path):
    """Folder holding an openctp_ctp stand-in; `md_body` replaces its mdapi module."""
    return lambda md_body=None: _write_binding_pkg(tmp_path / "standin", md_body=md_body)


@pytest.fixture
def project_standin(tmp_path):
    """Folder of thosttraderapi/thostmduserapi stand-ins to append to tarvesk.libs.__path__."""
    return lambda md_body=None: _write_project_binding(tmp_path / "projbind", md_body=md_body)
