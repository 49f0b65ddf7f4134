"""Every model a setting or a fallback can name, in one place: the services take their fallbacks
from here and the preload script downloads exactly this list, so a model the services may load
is always one the user could fetch ahead of time."""

import os

DESIGN_MODEL = "Qwen3-TTS-12Hz-1.7B-VoiceDesign"
# The settings view's choices; the first of each is what a service uses when its setting is empty.
CLONE_MODELS = ["Qwen3-TTS-12Hz-0.6B-Base", "Qwen3-TTS-12Hz-1.7B-Base"]
CUSTOM_MODELS = ["Qwen3-TTS-12Hz-0.6B-CustomVoice", "Qwen3-TTS-12Hz-1.7B-CustomVoice"]
WHISPER_MODELS = ["tiny", "medium"]

# faster-whisper's own names for its sizes.
WHISPER_REPOS = {"tiny": "Systran/faster-whisper-tiny", "medium": "Systran/faster-whisper-medium"}


def repo_id(name):
    """Qwen model names without an owner live under "Qwen/"."""
    return name if "/" in name else f"Qwen/{name}"


def whisper_repo(name):
    """The hub repository of a faster-whisper model name, or None for a local folder or a size
    that faster-whisper resolves itself."""
    if os.path.isdir(name):
        return None
    if "/" in name:
        return name
    return WHISPER_REPOS.get(name)


def tts_models(env=None):
    """mode -> repository of the models the TTS service uses under this environment."""
    env = os.environ if env is None else env
    return {"clone": repo_id(env.get("QWEN_MODEL") or CLONE_MODELS[0]),
            "custom": repo_id(env.get("QWEN_CUSTOM_MODEL") or CUSTOM_MODELS[0]),
            "design": repo_id(DESIGN_MODEL)}


def preload_repos():
    """Every repository a setting or fallback can name, speech models first."""
    qwen = [repo_id(n) for n in [DESIGN_MODEL, *CLONE_MODELS, *CUSTOM_MODELS]]
    return qwen + [WHISPER_REPOS[n] for n in WHISPER_MODELS]


def fetch(hub, repo, report, log):
    """Downloads a repository file by file so that the caller can tell how far it is; files in
    the cache come back at once. Without the hub (offline), the loader's own cache lookup decides.
    report(fraction, text) is called after each file."""
    if hub is None or os.path.isdir(repo):
        return
    try:
        files = hub.list_repo_files(repo)
    except Exception as e:  # no network: the model may still be in the cache
        log(f"cannot list {repo} ({type(e).__name__}: {e}); trying the local cache")
        return
    for i, name in enumerate(files):
        hub.hf_hub_download(repo_id=repo, filename=name)
        report((i + 1) / len(files), f"downloaded {repo}: {name} ({i + 1} of {len(files)})")
