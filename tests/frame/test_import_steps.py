"""The import of tarvesk.libs.vantrel: path set-up, imports, binding choice, banner, classes."""
import datetime
import os
import sys
import time

import polars
import pytest

import tarvesk
import tarvesk.backtest
import tarvesk.weftstruct

BANNER = (
    "*" * 50 + "\n"
    "免责声明：\n"
    "    本程序不构成投资咨询建议，所有示例仅供学习。\n"
    "    本程序不保证运行的稳定性和正确性，使用本程序则表示您同意对产生的一切结果自负，否则禁止使用本程序。\n"
    "    不得使用本程序从事违反法律法规的活动，由此产生的一切结果自负。\n"
    + "*" * 50 + "\n"
)

TEXT_A = (
    "\n"
    "    客户端与服务端连接断开后,交易接口会自动尝试重新连接。\n"
    "    如果重载的某个回调函数阻塞,则等于阻塞了API工作线程,API与交易系统的通讯会停止。\n"
    "    因此,在 CThostFtdcTraderSpi 派生类的回调函数中,通常应迅速返回,可以利用将数据放入缓冲区或通过Windows的消息机制来实现\n"
    "    业务数据在程序退出包括异常退出时保存JSON便于查看计算结果\n"
    "    "
)
TEXT_B = "CThostFtdcMdSpi提供了行情相关的回调接口,用户需要继承该类并重载这些接口,以获取响应数据"

REPORT = """
import json
print("RESULT " + json.dumps(out))
"""

# Child prologue: the folder that holds the package, and the project-binding stand-ins reachable
# through tarvesk.libs (the real binding modules, once installed, are found first).
PROLOGUE = """
import os, sys
import tarvesk.libs
parent = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(tarvesk.libs.__file__))))
tarvesk.libs.__path__.append({projbind!r})
"""


def test_banner_text_is_fixed(child):
    """With the installed binding, as a user imports it: the disclaimer, to the letter, and nothing else."""
    proc = child("import tarvesk.libs.vantrel\n")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == BANNER + "\n"
    assert proc.stdout.splitlines()[1] == "免责声明："


def test_banner_printed_once_and_only_to_stdout(child, project_standin):
    proc = child(PROLOGUE.format(projbind=str(project_standin())) + """
import importlib
import tarvesk.libs.vantrel
importlib.import_module("tarvesk.libs.vantrel")
import tarvesk.libs.vantrel as again
first = sys.modules.pop("tarvesk.libs.vantrel")
second = importlib.import_module("tarvesk.libs.vantrel")
importlib.reload(second)
assert second is not first and second.TraderApi is first.TraderApi and second.error is first.error
assert second.__name__ == "tarvesk.libs.vantrel" and second.BrokerID_Account is first.BrokerID_Account
""")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == BANNER + "\n"
    assert "免责声明" not in proc.stderr


@pytest.mark.parametrize(
    "arrange, expect",
    [
        # absent: inserted at the front, once
        ("sys.path[:] = [p for p in sys.path if p != parent]", "[parent] + before"),
        # already there (moved to the end): left as it is
        ("sys.path[:] = [p for p in sys.path if p != parent] + [parent]", "before"),
        # the same folder in another form does not count
        ("sys.path[:] = [p + '/' if p == parent else p for p in sys.path]", "[parent] + before"),
    ],
    ids=["absent", "present-at-end", "trailing-separator"],
)
def test_path_insertion(child, project_standin, arrange, expect):
    proc = child(PROLOGUE.format(projbind=str(project_standin())) + arrange + """
before = list(sys.path)
import tarvesk.libs.vantrel as v
out = {"ok": sys.path == %s, "path": sys.path, "before": before,
       "parent": v.parent_dir == parent, "count": sys.path.count(parent)}
""" % expect + REPORT)
    out = child.result(proc)
    assert out["parent"]
    assert out["ok"], out
    assert out["count"] == 1


@pytest.mark.parametrize(
    "block, missing",
    [
        # the imports are not guarded and come before the binding choice and the banner
        ("sys.modules['polars'] = None", "polars"),
        # neither binding: the fallback's own error ends the import
        ("sys.modules['tarvesk.libs.thosttraderapi'] = None; sys.modules['openctp_ctp'] = None", "openctp_ctp"),
    ],
    ids=["polars-missing", "no-binding"],
)
def test_failed_import_keeps_the_path_insertion(child, project_standin, block, missing):
    proc = child(PROLOGUE.format(projbind=str(project_standin())) + """
sys.path[:] = [p for p in sys.path if p != parent]
""" + block + """
try:
    import tarvesk.libs.vantrel
    out = {"error": None}
except BaseException as e:
    # nanobind reports a failed import step as an ImportError caused by the step's own error
    cause = e
    while isinstance(cause, ImportError) and cause.__cause__ is not None:
        cause = cause.__cause__
    out = {"error": type(cause).__name__, "msg": str(cause), "first": sys.path[0] == parent,
           "outer": isinstance(e, ImportError)}
""" + REPORT)
    out = child.result(proc)
    assert out["outer"], out
    assert out["error"] == "ModuleNotFoundError" and missing in out["msg"], out
    assert out["first"]
    assert "免责声明" not in proc.stdout


MD_FAILS = "raise RuntimeError('market-data library failed to load')\n"


@pytest.mark.parametrize(
    "setup, source",
    [
        ("", "project"),
        ("sys.modules['tarvesk.libs.thostmduserapi'] = None", "openctp"),
        ("MD_FAILS", "openctp"),
        ("sys.modules['tarvesk.libs.thosttraderapi'] = None", "openctp"),
    ],
    ids=["project-binding", "md-missing", "md-fails-to-load", "td-missing"],
)
def test_binding_choice(child, project_standin, openctp_standin, setup, source):
    projbind = project_standin(md_body=MD_FAILS if setup == "MD_FAILS" else None)
    if setup == "MD_FAILS":
        # Shadow a real market-data binding as well, so the failing one is what gets imported.
        setup = "sys.modules.pop('tarvesk.libs.thostmduserapi', None); tarvesk.libs.__path__.insert(0, %r)" % str(projbind)
    standin = openctp_standin()
    proc = child(PROLOGUE.format(projbind=str(projbind)) + f"sys.path.insert(0, {str(standin)!r})\n" + setup + """
import tarvesk.libs.vantrel as v
out = {
    "td": v.tdapi.__name__, "md": v.mdapi.__name__,
    "bases": [c.__bases__[0] is b for c, b in [
        (v.TraderApi, v.tdapi.CThostFtdcTraderSpi), (v.MdApi, v.mdapi.CThostFtdcMdSpi),
        (v.TraderBackTestApi, v.tdapi.CThostFtdcTraderSpi), (v.MdBackTestApi, v.mdapi.CThostFtdcMdSpi)]],
}
""" + REPORT)
    out = child.result(proc)
    if source == "project":
        assert (out["td"], out["md"]) == ("tarvesk.libs.thosttraderapi", "tarvesk.libs.thostmduserapi")
    else:
        # both names come from the fallback, even when the trader binding had loaded
        assert (out["td"], out["md"]) == ("openctp_ctp.tdapi", "openctp_ctp.mdapi")
    assert out["bases"] == [True] * 4


def _openctp_loads(child):
    """openctp_ctp is installed by make test; its library needs the zh_CN.GB18030 locale."""
    import importlib.util

    if importlib.util.find_spec("openctp_ctp") is None:
        return "openctp_ctp is not installed"
    proc = child("from openctp_ctp import tdapi, mdapi")
    if proc.returncode != 0:
        return "openctp_ctp does not load here: " + (proc.stderr.strip().splitlines() or ["?"])[-1]
    return None


def test_fallback_to_the_real_openctp_package(child):
    reason = _openctp_loads(child)
    if reason:
        pytest.skip(reason)
    proc = child("""
import sys
sys.modules['tarvesk.libs.thosttraderapi'] = None
sys.modules['tarvesk.libs.thostmduserapi'] = None
import tarvesk.libs.vantrel as v
from openctp_ctp import tdapi, mdapi
out = {
    "same": [v.tdapi is tdapi, v.mdapi is mdapi],
    "derive": [issubclass(v.TraderApi, tdapi.CThostFtdcTraderSpi),
               issubclass(v.TraderBackTestApi, tdapi.CThostFtdcTraderSpi),
               issubclass(v.MdApi, mdapi.CThostFtdcMdSpi),
               issubclass(v.MdBackTestApi, mdapi.CThostFtdcMdSpi)],
    "docs": [v.TraderApi.__doc__, v.MdApi.__doc__],
}
""" + REPORT)
    out = child.result(proc)
    assert out["same"] == [True, True]
    assert out["derive"] == [True] * 4
    assert out["docs"] == [TEXT_A, TEXT_B]


def test_module_attributes(vantrel):
    v = vantrel
    assert v.current_path == os.path.abspath(v.__file__)
    assert v.libs_dir == os.path.dirname(v.current_path)
    assert v.tarvesk_dir == os.path.dirname(v.libs_dir) == os.path.dirname(tarvesk.__file__)
    assert v.parent_dir == os.path.dirname(v.tarvesk_dir)
    assert v.parent_dir in sys.path
    assert v.tm is time and v.time is datetime.time and v.datetime is datetime.datetime
    assert v.weftchannel is tarvesk.weftchannel
    assert v.polars is polars
    assert v.BackTest is tarvesk.backtest.BackTest
    for name in ("Quote", "Account", "Position", "Order", "Trade", "InstrumentProperty"):
        assert getattr(v, name) is getattr(tarvesk.weftstruct, name)


@pytest.mark.parametrize(
    "name, base, doc",
    [
        ("TraderApi", ("tdapi", "CThostFtdcTraderSpi"), TEXT_A),
        ("MdApi", ("mdapi", "CThostFtdcMdSpi"), TEXT_B),
        ("TraderBackTestApi", ("tdapi", "CThostFtdcTraderSpi"), TEXT_A),
        ("MdBackTestApi", ("mdapi", "CThostFtdcMdSpi"), TEXT_B),
    ],
)
def test_session_classes(vantrel, name, base, doc):
    cls = getattr(vantrel, name)
    assert cls.__name__ == name and cls.__module__ == "tarvesk.libs.vantrel"
    assert cls.__bases__ == (getattr(getattr(vantrel, base[0]), base[1]),)
    assert cls.__doc__ == doc


def test_async_task_runner_is_a_plain_class(vantrel):
    assert vantrel.AsyncTaskRunner.__bases__ == (object,)
    assert vantrel.AsyncTaskRunner.__doc__ is None


def test_installed_project_binding_is_the_one_chosen(vantrel):
    import importlib.util

    if importlib.util.find_spec("tarvesk.libs.thosttraderapi") is None:
        pytest.skip("the project's binding is not built here")
    import tarvesk.libs.thostmduserapi as md
    import tarvesk.libs.thosttraderapi as td

    assert vantrel.tdapi is td and vantrel.mdapi is md
    assert issubclass(vantrel.TraderApi, td.CThostFtdcTraderSpi)
    assert issubclass(vantrel.MdApi, md.CThostFtdcMdSpi)
