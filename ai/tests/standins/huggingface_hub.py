"""Stand-in for huggingface_hub: two files per repository; STANDIN_FAIL names one that fails."""

import os

from _record import record


def list_repo_files(repo_id):
    record("list_repo_files", repo_id=repo_id)
    return ["config.json", "model.safetensors"]


def hf_hub_download(repo_id, filename):
    record("hf_hub_download", repo_id=repo_id, filename=filename)
    if os.environ.get("STANDIN_FAIL") == f"{repo_id}/{filename}":
        raise OSError("connection reset")
    return f"/cache/{repo_id}/{filename}"
