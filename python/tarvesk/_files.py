"""Files written whole or not at all: the one way the back-test writes its results."""
from __future__ import annotations

import os
import stat
import uuid

# What the owner is told of the file an earlier run left where a result could not be written.
EARLIER_REMOVED = "此前运行留下的同名文件已删除"
EARLIER_KEPT = "此前运行留下的同名文件未能删除"


def _open(path: str):
    """A new file at `path`, made by this call alone, as a binary file object; its permissions are
    those a plain open() gives (0666 less the umask)."""
    return open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666), "wb")


def write_whole(path, write) -> str:
    """Calls write(file) on a temporary file beside `path`, then puts it in `path`'s place: a
    reader never finds half a file, and a write that fails midway (a full disk) leaves the old
    file, or none, and no temporary one. Returns the path; raises what the writing raised."""
    path = os.fspath(path)
    folder, name = os.path.split(path)
    # The process and a random part in the name: two runs writing one folder never share one.
    tmp = os.path.join(folder, f".{name}.{os.getpid()}-{uuid.uuid4().hex[:12]}.tmp")
    try:
        with _open(tmp) as f:
            write(f)
            f.flush()
            # On the disk before it takes the file's place: a crash then leaves the old or the new.
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        try:
            os.remove(tmp)
        except OSError:
            pass
        raise
    return path


def drop_earlier(path) -> str:
    """After a run's result could not be written to `path`: removes the file an earlier run left
    there, so that a folder never holds it beside this run's other results as if it were this
    run's. Returns what to tell of it: "" when no file was there (a folder in its place is no
    run's file and stays), else that it was removed, or why it could not be."""
    try:
        if stat.S_ISDIR(os.lstat(path).st_mode):
            return ""
        os.remove(path)
    except FileNotFoundError:
        return ""
    except OSError as e:
        return f"{EARLIER_KEPT}: {type(e).__name__}: {e}"
    return EARLIER_REMOVED


def standing(paths) -> dict:
    """The files at `paths` as they stand, each by its identity on the disk (device, inode and
    change time): a path with no file (or a folder, or one the system will not show) is left out.
    Taken before a run writes its results, so that drop_unwritten can tell the files it left
    untouched from those it wrote: a file put in place is a new one, made while the old still
    stood, and never has the old one's identity."""
    found = {}
    for path in paths:
        path = os.fspath(path)
        try:
            st = os.lstat(path)
        except OSError:
            continue
        if stat.S_ISREG(st.st_mode):
            found[path] = (st.st_dev, st.st_ino, st.st_ctime_ns)
    return found


def drop_unwritten(before: dict) -> list:
    """Removes each file of `before` (from standing) that is still the one that stood there: an
    earlier run's file that this run did not write (a result of the other kind, or one it had
    nothing to put in), which would otherwise stand beside this run's results as if it were
    theirs. Returns "<path>: <what became of it>" for each the system kept."""
    kept = []
    for path, identity in before.items():
        if standing([path]).get(path) != identity:
            continue  # written by this run, or gone already
        earlier = drop_earlier(path)
        if earlier and earlier != EARLIER_REMOVED:
            kept.append(f"{path}: {earlier}")
    return kept


def failure_text(path, error: BaseException, earlier: str) -> str:
    """"<path>: <type>: <message>" of a result file not written, and what became of the earlier
    file of that name (`earlier`, from drop_earlier) when there was one."""
    text = f"{os.fspath(path)}: {type(error).__name__}: {error}"
    return f"{text}; {earlier}" if earlier else text


def note_earlier(path, error: BaseException) -> None:
    """drop_earlier for a failure that is raised on: what became of the earlier file goes with
    the error, as a note its traceback shows."""
    earlier = drop_earlier(path)
    if earlier:
        error.add_note(earlier)
