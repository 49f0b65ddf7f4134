#!/usr/bin/env python3
"""Builds the AI folder that ships beside the executable.

    build_runtime.py --out DIR [--requirements offline|full]

DIR receives installer/manifest/runtime.json, runtime/requirements/*.txt (the chosen set),
runtime/bundles/*.tar.gz and services/. The bundles hold small launchers (mode 755, regular
files: links are skipped on extraction) that hand over to this machine's python3.11, ffmpeg,
ffprobe and sox, so a first start installs without any download. Files are only rewritten when
their content changes, so a rebuild leaves an unchanged tree untouched.
"""

import argparse
import gzip
import io
import os
import shutil
import sys
import tarfile

HERE = os.path.dirname(os.path.abspath(__file__))
PLATFORM = "linux-amd64"
FIXED_MTIME = 1700000000


def find(program, fallback_dirs=("/usr/bin", "/usr/local/bin")):
    # Debian's python3.11 first: a pyenv shim on the search path does not see Debian's packages.
    for folder in fallback_dirs:
        path = os.path.join(folder, program)
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    found = shutil.which(program)
    if not found:
        sys.exit(f"build_runtime: {program} not found")
    return os.path.realpath(found)


def launcher(target):
    return f'#!/bin/sh\nexec {target} "$@"\n'.encode()


def tar_gz(files):
    """Bytes of a reproducible tar.gz of (name, content, mode) regular files."""
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.PAX_FORMAT) as tar:
        for name, content, mode in files:
            info = tarfile.TarInfo(name)
            info.size = len(content)
            info.mode = mode
            info.mtime = FIXED_MTIME
            info.uname = info.gname = "root"
            tar.addfile(info, io.BytesIO(content))
    out = io.BytesIO()
    with gzip.GzipFile(fileobj=out, mode="wb", mtime=FIXED_MTIME) as gz:
        gz.write(raw.getvalue())
    return out.getvalue()


def write_if_changed(path, content, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    try:
        with open(path, "rb") as f:
            if f.read() == content:
                os.chmod(path, mode)
                return
    except FileNotFoundError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(content)
    os.chmod(tmp, mode)
    os.replace(tmp, path)


def sync_tree(src, dst):
    """Copies src over dst, drops what src no longer has, skips caches."""
    wanted = set()
    for root, dirs, files in os.walk(src):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__")
        for name in sorted(files):
            if name.endswith(".pyc"):
                continue
            rel = os.path.relpath(os.path.join(root, name), src)
            wanted.add(rel)
            with open(os.path.join(root, name), "rb") as f:
                write_if_changed(os.path.join(dst, rel), f.read())
    if os.path.isdir(dst):
        for root, dirs, files in os.walk(dst, topdown=False):
            for name in files:
                rel = os.path.relpath(os.path.join(root, name), dst)
                if rel not in wanted and "__pycache__" not in rel.split(os.sep):
                    os.unlink(os.path.join(root, name))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--requirements", choices=["offline", "full"], default="offline")
    args = ap.parse_args()
    out = os.path.abspath(args.out)

    with open(os.path.join(HERE, "installer", "manifest", "runtime.json"), "rb") as f:
        write_if_changed(os.path.join(out, "installer", "manifest", "runtime.json"), f.read())
    sync_tree(os.path.join(HERE, "runtime", "requirements", args.requirements),
              os.path.join(out, "runtime", "requirements"))
    sync_tree(os.path.join(HERE, "services"), os.path.join(out, "services"))

    bundles = os.path.join(out, "runtime", "bundles")
    python = find("python3.11")
    write_if_changed(os.path.join(bundles, f"python-3.11-{PLATFORM}.tar.gz"),
                     tar_gz([("bin/python3", launcher(python), 0o755)]))
    write_if_changed(os.path.join(bundles, f"ffmpeg-{PLATFORM}.tar.gz"),
                     tar_gz([("ffmpeg", launcher(find("ffmpeg")), 0o755),
                             ("ffprobe", launcher(find("ffprobe")), 0o755)]))
    write_if_changed(os.path.join(bundles, f"sox-{PLATFORM}.tar.gz"),
                     tar_gz([("sox", launcher(find("sox")), 0o755)]))


if __name__ == "__main__":
    main()
