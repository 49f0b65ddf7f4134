"""Stand-in for ctranslate2, which faster-whisper runs on: how many CUDA devices it can use.

STANDIN_CUDA (see torch.py) gives the device; STANDIN_CT2_CUDA=0 makes the library see none, as
a build without CUDA or a machine without its runtime libraries does."""

import os


def get_cuda_device_count():
    if not os.environ.get("STANDIN_CUDA") or os.environ.get("STANDIN_CT2_CUDA") == "0":
        return 0
    return 1


def get_supported_compute_types(device, device_index=0):
    if device == "cuda":
        if get_cuda_device_count() == 0:
            raise RuntimeError("CUDA failed with error no CUDA-capable device is detected")
        return {"float32", "float16", "int8", "int8_float16", "int8_float32"}
    return {"float32", "int8", "int8_float32"}
