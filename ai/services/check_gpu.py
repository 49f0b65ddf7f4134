"""Tells whether this venv's libraries reach a GPU; the application runs it with the venv's
interpreter after a GPU install, because pip may quietly have taken a CPU-only build.

Prints one JSON object: {"gpu": bool, "library": "torch 2.5.1+cu121", "device": name or "",
"reason": why not, or ""}. Exit status 0 whenever it could look."""

import importlib
import json
import sys


def check():
    try:
        torch = importlib.import_module("torch")
    except ImportError:
        torch = None
    if torch is not None:
        library = f"torch {torch.__version__}"
        if torch.cuda.is_available():
            return {"gpu": True, "library": library, "device": torch.cuda.get_device_name(0), "reason": ""}
        build = getattr(getattr(torch, "version", None), "cuda", None)
        why = ("it is a CPU-only build" if not build
               else f"it is built for CUDA {build} but sees no usable device (driver missing or too old)")
        return {"gpu": False, "library": library, "device": "", "reason": f"{library}: {why}"}
    try:
        ct2 = importlib.import_module("ctranslate2")
    except ImportError:
        return {"gpu": False, "library": "", "device": "", "reason": "neither torch nor ctranslate2 is installed"}
    library = f"ctranslate2 {getattr(ct2, '__version__', '')}".strip()
    if ct2.get_cuda_device_count() > 0:
        return {"gpu": True, "library": library, "device": "cuda", "reason": ""}
    return {"gpu": False, "library": library, "device": "", "reason": f"{library} sees no CUDA device"}


if __name__ == "__main__":
    print(json.dumps(check()), flush=True)
    sys.exit(0)
