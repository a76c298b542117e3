"""logs_txt: the daily file, its entries, the echo, and concurrent writers."""
import datetime
import os
import pathlib
import re
import shutil
import threading
import uuid

import pytest

SEP = "\n" + "-" * 30 + "\n"


def day_file(folder, sf=""):
    """The file of today (also accepting yesterday's date if the call crossed midnight)."""
    for d in (datetime.date.today(), datetime.date.today() - datetime.timedelta(days=1)):
        p = pathlib.Path(f"{folder}/{d:%Y-%m-%d}{sf}.txt")
        if p.exists():
            return p
    raise AssertionError(f"no day file in {folder}: {os.listdir(folder)}")


@pytest.mark.parametrize(
    "text, expected",
    [
        ("2025-03-07 09:00:00 -登录成功", "2025-03-07 09:00:00 -登录成功" + SEP),
        ("行情\n", "行情\n" + SEP),  # a final line break leaves an empty line before the hyphens
        ("", SEP),
    ],
)
def test_entry_form(vantrel, tmp_path, capsys, text, expected):
    vantrel.logs_txt(text, str(tmp_path), False)
    assert day_file(tmp_path).read_bytes() == expected.encode("utf-8")
    assert capsys.readouterr().out == ""


def test_entries_append_in_call_order_in_a_nested_folder(vantrel, tmp_path):
    folder = tmp_path / "a" / "b" / "c"
    vantrel.logs_txt("one", str(folder), _print=False)
    vantrel.logs_txt("二", logfile=str(folder), _print=False)
    path = day_file(folder)
    assert path.parent == folder
    assert path.read_text(encoding="utf-8") == "one" + SEP + "二" + SEP
    # a removed folder is simply made again
    path.unlink()
    folder.rmdir()
    vantrel.logs_txt("三", str(folder), False)
    assert day_file(folder).read_text(encoding="utf-8") == "三" + SEP


def test_echo_goes_to_stdout(vantrel, tmp_path, capsys):
    vantrel.logs_txt("回显", str(tmp_path))
    assert capsys.readouterr().out == "回显\n"
    assert day_file(tmp_path).read_text(encoding="utf-8") == "回显" + SEP


def test_suffix_and_file_name(vantrel, tmp_path):
    vantrel.logs_txt("x", str(tmp_path), False, "_night")
    (path,) = tmp_path.iterdir()
    assert re.fullmatch(r"\d{4}-\d{2}-\d{2}_night\.txt", path.name)
    assert path == day_file(tmp_path, "_night")


def test_empty_folder_selects_logs_beside_the_module(child, tmp_path):
    # A copy of the installed package, so the default folder is not the installed one's.
    import tarvesk

    copy = tmp_path / "site"
    shutil.copytree(os.path.dirname(tarvesk.__file__), copy / "tarvesk",
                    ignore=shutil.ignore_patterns("logs", "__pycache__"))
    marker = f"默认目录 {uuid.uuid4()}"
    proc = child(f"""
import json, os, sys
sys.path.insert(0, {str(copy)!r})
from tarvesk.libs import vantrel
vantrel.logs_txt({marker!r}, "", False)
out = {{"module": os.path.abspath(vantrel.__file__), "libs_dir": vantrel.libs_dir}}
print("RESULT " + json.dumps(out))
""")
    out = child.result(proc)
    assert out["module"].startswith(str(copy))
    folder = os.path.join(os.path.dirname(out["module"]), "logs")
    assert folder == out["libs_dir"] + "/logs"
    assert (marker + SEP) in day_file(folder).read_text(encoding="utf-8")


def test_non_text_is_echoed_then_refused(vantrel, tmp_path, capsys):
    with pytest.raises(TypeError):
        vantrel.logs_txt(12345, str(tmp_path))
    assert capsys.readouterr().out == "12345\n"
    assert day_file(tmp_path).read_text() == ""  # the day's file exists but got nothing


def test_path_object_folder_is_made_then_refused(vantrel, tmp_path):
    folder = tmp_path / "as_path"
    with pytest.raises(TypeError):
        vantrel.logs_txt("x", folder, False)
    assert folder.is_dir() and list(folder.iterdir()) == []


def test_a_folder_removed_between_entries_is_made_again(vantrel, tmp_path):
    folder = tmp_path / "logs" / "day"
    vantrel.logs_txt("first", str(folder), False)
    shutil.rmtree(tmp_path / "logs")
    vantrel.logs_txt("second", str(folder), False)
    assert day_file(folder).read_text(encoding="utf-8") == "second" + SEP


def test_unwritable_folder_raises_os_error(vantrel, tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("")
    for folder in (blocker / "sub", blocker):
        with pytest.raises(OSError) as raised:
            vantrel.logs_txt("x", str(folder), False)
        assert raised.value.filename == str(day_path(folder))


def day_path(folder, sf=""):
    return pathlib.Path(f"{folder}/{datetime.date.today():%Y-%m-%d}{sf}.txt")


def test_entries_follow_the_folder_of_each_call(vantrel, tmp_path):
    """Calls that switch between folders, suffixes and equal texts of a folder, in quick turns."""
    a, b = str(tmp_path / "a"), str(tmp_path / "b")
    expected = {}
    for i in range(3):
        for text, folder, sf in [(f"a{i}", a, ""), (f"b{i}", b, ""), (f"c{i}", a[:-1] + a[-1], ""),
                                 (f"n{i}", b, "_night"), (f"d{i}", a, "")]:
            vantrel.logs_txt(text, folder, False, sf)
            expected.setdefault((folder, sf), []).append(text)
    texts = {}
    for (folder, sf), lines in expected.items():
        texts[(folder, sf)] = day_file(folder, sf).read_text(encoding="utf-8")
    assert texts[(a, "")] == SEP.join(f"a{i}{SEP}c{i}{SEP}d{i}" for i in range(3)) + SEP
    assert texts[(b, "")] == SEP.join(f"b{i}" for i in range(3)) + SEP
    assert texts[(b, "_night")] == SEP.join(f"n{i}" for i in range(3)) + SEP


def test_concurrent_writers_never_mix_lines(vantrel, tmp_path):
    writers, per_writer = 8, 150
    start = threading.Barrier(writers)

    def write(w):
        start.wait()
        for i in range(per_writer):
            vantrel.logs_txt(f"w{w} i{i} " + "数据" * (50 + (w * 37 + i) % 400), str(tmp_path), False)

    threads = [threading.Thread(target=write, args=(w,)) for w in range(writers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    entries = day_file(tmp_path).read_text(encoding="utf-8").split(SEP)
    assert entries[-1] == ""
    entries = entries[:-1]
    assert len(entries) == writers * per_writer
    seen = set()
    for e in entries:
        m = re.fullmatch(r"w(\d) i(\d+) ((?:数据)+)", e)
        assert m, e[:80]
        w, i = int(m.group(1)), int(m.group(2))
        assert len(m.group(3)) == 2 * (50 + (w * 37 + i) % 400)
        seen.add((w, i))
    assert len(seen) == writers * per_writer
