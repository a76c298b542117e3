"""Files written whole or not at all: the one way the back-test writes its results."""
from __future__ import annotations

import os
import uuid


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
