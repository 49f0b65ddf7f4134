"""Stand-in for the parts of torch the services touch: dtypes and torch.cuda.

STANDIN_CUDA describes the machine: empty for none, else "bf16:MIB" or "fp16:MIB" for one device
with (or without) bfloat16 support and MIB mebibytes of memory. Models that the qwen_tts stand-in
places on the device take their size from that memory until they are released."""

import os
from types import SimpleNamespace

from _record import record

__version__ = "2.5.1+cu121"
version = SimpleNamespace(cuda="12.1")


class dtype:
    def __init__(self, name, size):
        self.name = name
        self.itemsize = size

    def __repr__(self):
        return f"torch.{self.name}"


float32 = dtype("float32", 4)
float16 = dtype("float16", 2)
bfloat16 = dtype("bfloat16", 2)


def _device():
    setting = os.environ.get("STANDIN_CUDA", "")
    if not setting:
        return None
    kind, mib = setting.split(":")
    return kind, int(mib) * 1024 * 1024


class _Cuda:
    allocated = 0  # bytes held by live models on the device

    def is_available(self):
        return _device() is not None

    def _require(self):
        if _device() is None:
            raise RuntimeError("Found no NVIDIA driver on your system.")
        return _device()

    def is_bf16_supported(self):
        return self._require()[0] == "bf16"

    def mem_get_info(self, device=None):
        total = self._require()[1]
        return max(0, total - self.allocated), total

    def get_device_name(self, device=None):
        self._require()
        return "Stand-in GPU"

    def empty_cache(self):
        record("empty_cache")

    def device_count(self):
        return 1 if _device() else 0


cuda = _Cuda()
