"""Per-process scratch folders. A service killed without notice cannot clean up after itself,
so each start removes the folders of processes that no longer exist."""

import os
import shutil
import tempfile


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def make(prefix):
    root = tempfile.gettempdir()
    for name in os.listdir(root):
        if name.startswith(prefix + "-"):
            pid = name[len(prefix) + 1:]
            if pid.isdigit() and int(pid) != os.getpid() and not _alive(int(pid)):
                shutil.rmtree(os.path.join(root, name), ignore_errors=True)
    path = os.path.join(root, f"{prefix}-{os.getpid()}")
    os.makedirs(path, exist_ok=True)
    return path


def remove(path):
    shutil.rmtree(path, ignore_errors=True)
