"""Stand-in for huggingface_hub 0.36: two files per repository; STANDIN_FAIL names one that fails
STANDIN_HUB=offline makes every call fail as without a network, and STANDIN_HUB_DELAY is the time
in seconds one file takes to download."""

import os
import time

from _record import record


class RepositoryNotFoundError(OSError):
    pass


def _network(repo_id):
    if "/" not in repo_id:
        raise RepositoryNotFoundError(f"404 Client Error: Repository Not Found for url: {repo_id}")
    if os.environ.get("STANDIN_HUB") == "offline":
        raise OSError("Cannot reach the hub: connection refused")


def list_repo_files(repo_id, *, revision=None, repo_type=None, token=None):
    record("list_repo_files", repo_id=repo_id)
    _network(repo_id)
    return ["config.json", "model.safetensors"]


def hf_hub_download(repo_id, filename, *, subfolder=None, repo_type=None, revision=None, cache_dir=None,
                    local_dir=None, force_download=False, token=None, local_files_only=False, **kwargs):
    record("hf_hub_download", repo_id=repo_id, filename=filename)
    _network(repo_id)
    time.sleep(float(os.environ.get("STANDIN_HUB_DELAY") or 0))
    if os.environ.get("STANDIN_FAIL") == f"{repo_id}/{filename}":
        raise OSError("connection reset")
    return f"/cache/{repo_id}/{filename}"
