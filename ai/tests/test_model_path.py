"""The real-model adapters, against stand-in modules that fail where qwen-tts, faster-whisper,
huggingface_hub and torch fail and record the calls they receive (this proves the adapters' use
of the packages' interfaces, not the models)."""

import json
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

import support
from support import audio

STANDINS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "standins")
ROOT = os.path.dirname(support.AI)
sys.path.insert(0, STANDINS)


class StandInCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.calls_file = os.path.join(self.tmp.name, "calls.jsonl")
        self.env = {"PYTHONPATH": STANDINS, "STANDIN_LOG": self.calls_file, "STANDIN_CUDA": "",
                    "QWEN_MODEL": "", "QWEN_CUSTOM_MODEL": "", "WHISPER_MODEL": ""}

    def calls(self, name=None):
        if not os.path.exists(self.calls_file):
            return []
        with open(self.calls_file) as f:
            rows = [json.loads(line) for line in f]
        return [r for r in rows if name is None or r["call"] == name]

    def service(self, script, **env):
        svc = support.Service(script, env=dict(self.env, **env), tmpdir=self.tmp.name)
        self.addCleanup(svc.stop)
        return svc

    def health(self, svc):
        status, body = svc.request("GET", "/health")
        return status, json.loads(body)


def reference_wav(tmp, seconds=1):
    ref = os.path.join(tmp, f"ref-{seconds}.wav")
    support.sox("-n", "-r", "16000", "-b", "16", ref, "synth", str(seconds), "sine", "150")
    with open(ref, "rb") as f:
        return f.read()


class QwenPathTest(StandInCase):
    def generate(self, svc, route, fields, files=()):
        status, body = svc.post_form(route, fields, files)
        self.assertEqual(status, 200, body)
        objects = support.stream_objects(body)
        self.assertEqual(support.errors(objects), [])
        return objects

    def test_each_mode_reaches_its_model_and_method(self):
        svc = self.service("tts_service.py", QWEN_MODEL="Qwen3-TTS-12Hz-1.7B-Base",
                           QWEN_CUSTOM_MODEL="acme/Qwen3-TTS-12Hz-1.7B-CustomVoice")
        ref = reference_wav(self.tmp.name)
        requests = [
            ("/clone", [("text", "One. Two."), ("ref_text", "hello"), ("language", "en"),
                        ("temperature", "0.7"), ("top_k", "40"), ("sample_rate", "16000")],
             [("speaker_wav", "ref_0.wav", ref), ("speaker_wav", "ref_1.wav", ref)]),
            ("/clone", [("text", "No transcript.")], [("speaker_wav", "ref_0.wav", ref)]),
            ("/design", [("text", "Designed."), ("instruct", "a warm voice"), ("language", "zh")], []),
            ("/custom", [("text", "Custom."), ("speaker", "Sohee"), ("instruct", "happy")], []),
        ]
        wavs = [support.result_wav(self.generate(svc, *r)) for r in requests]

        self.assertIn("engine: qwen_tts models", svc.log())
        loads = self.calls("from_pretrained")
        self.assertEqual([c["name"] for c in loads], ["Qwen/Qwen3-TTS-12Hz-1.7B-Base", "Qwen/Qwen3-TTS-12Hz-1.7B-VoiceDesign",
                                                     "acme/Qwen3-TTS-12Hz-1.7B-CustomVoice"])
        for c in loads:
            self.assertEqual(c["options"], {"device_map": "cpu", "dtype": "torch.float32"})
        prompts = self.calls("create_voice_clone_prompt")
        self.assertEqual([(p["ref_text"], p["x_vector_only_mode"], p["seconds"]) for p in prompts],
                         [("hello", False, 2.0), (None, True, 1.0)])
        clones = self.calls("generate_voice_clone")
        self.assertEqual([c["text"] for c in clones], ["One.", "Two.", "No transcript."])
        self.assertEqual([c["language"] for c in clones], ["English", "English", "Auto"])
        self.assertTrue(all(c["prompt_given"] for c in clones))
        self.assertEqual(clones[0]["kw"], {"temperature": 0.7, "top_k": 40})
        design = self.calls("generate_voice_design")[0]
        self.assertEqual((design["language"], design["instruct"]), ("Chinese", "a warm voice"))
        custom = self.calls("generate_custom_voice")[0]
        self.assertEqual((custom["speaker"], custom["instruct"], custom["language"]), ("Sohee", "happy", "Auto"))

        # Two sentences of half a second each, resampled to the asked rate.
        pcm, rate, channels = audio.read_wav(wavs[0])
        self.assertEqual((rate, channels), (16000, 1))
        self.assertAlmostEqual(len(pcm) / 2 / rate, 1.0, delta=0.02)
        self.assertEqual(audio.read_wav(wavs[2])[1], 24000)
        self.assertEqual(os.listdir(os.path.join(self.tmp.name, f"orvane-tts-{svc.proc.pid}")), [])

    def test_the_request_language_reaches_the_model_by_its_name_and_auto_stays_auto(self):
        svc = self.service("tts_service.py")
        cases = [("", "Auto"), ("auto", "Auto"), ("AUTO", "Auto"), ("en", "English"), ("en-US", "English"),
                 ("german", "German"), ("pt_BR", "Portuguese"), ("zh", "Chinese")]
        for language, expected in cases:
            with self.subTest(language=language):
                self.generate(svc, "/design", [("text", "Hi."), ("instruct", "calm"), ("language", language)])
                self.assertEqual(self.calls("generate_voice_design")[-1]["language"], expected)
        status, body = svc.post_form("/design", [("text", "Hi."), ("language", "klingon")])
        self.assertIn("unsupported language 'klingon'", support.errors(support.stream_objects(body))[0])

    def test_the_clone_prompt_is_built_once_per_reference_set_and_reused_by_every_chunk(self):
        svc = self.service("tts_service.py")
        ref, other = reference_wav(self.tmp.name, 1), reference_wav(self.tmp.name, 2)
        long_text = "First sentence here. Second one follows. Third ends it."
        steps = [  # (references, transcript, prompts built so far)
            ([ref], "hello", 1),
            ([ref], "hello", 1),      # the same job's next chunk or a later job: reused
            ([ref], "hello there", 2),  # another transcript is another prompt
            ([other], "hello", 3),
            ([ref], "", 4),           # no transcript: the speaker embedding alone
            ([ref], "hello", 4),
        ]
        for refs, ref_text, built in steps:
            self.generate(svc, "/clone", [("text", long_text), ("ref_text", ref_text)],
                          [("speaker_wav", f"ref_{i}.wav", r) for i, r in enumerate(refs)])
            self.assertEqual(len(self.calls("create_voice_clone_prompt")), built)
        clones = self.calls("generate_voice_clone")
        self.assertEqual(len(clones), 3 * len(steps))
        self.assertTrue(all(c["prompt_given"] for c in clones))

    def test_the_library_refusals_reach_the_client_as_error_objects(self):
        # A clone model setting that names a custom-voice model: the library refuses the method.
        svc = self.service("tts_service.py", QWEN_MODEL="Qwen3-TTS-12Hz-0.6B-CustomVoice")
        status, body = svc.post_form("/clone", [("text", "Hi."), ("ref_text", "hello")],
                                     [("speaker_wav", "ref_0.wav", reference_wav(self.tmp.name))])
        message = support.errors(support.stream_objects(body))[0]
        self.assertIn("does not support create_voice_clone_prompt", message)
        status, body = svc.post_form("/custom", [("text", "Hi."), ("speaker", "Bob")])
        self.assertIn("unknown speaker 'Bob'", support.errors(support.stream_objects(body))[0])

    def test_the_small_custom_model_says_it_ignores_the_instruction(self):
        svc = self.service("tts_service.py")
        objects = self.generate(svc, "/custom", [("text", "Hi."), ("speaker", "Eric"), ("instruct", "whisper")])
        self.assertIn("takes no style instruction", " ".join(o.get("message", "") for o in objects))
        self.assertEqual(self.calls("generate_custom_voice")[-1]["instruct"], None)

    def test_a_cpu_keeps_one_model_and_releases_the_least_recently_used(self):
        svc = self.service("tts_service.py")
        ref = reference_wav(self.tmp.name)
        status, health = self.health(svc)
        self.assertEqual(status, 200)
        self.assertEqual((health["status"], health["device"], health["dtype"]), ("ok", "cpu", "float32"))
        self.assertEqual(health["models"], [{"mode": "clone", "name": "Qwen/Qwen3-TTS-12Hz-0.6B-Base",
                                             "bytes": 2_400_000_000}])
        route = {"clone": ("/clone", [("text", "Hi."), ("ref_text", "hello")], [("speaker_wav", "r.wav", ref)]),
                 "design": ("/design", [("text", "Hi."), ("instruct", "calm")], []),
                 "custom": ("/custom", [("text", "Hi.")], [])}
        for mode in ["clone", "design", "custom", "clone", "clone"]:
            self.generate(svc, *route[mode])
            _, health = self.health(svc)
            self.assertEqual([m["mode"] for m in health["models"]], [mode])
        self.assertEqual([c["name"].split("-")[-1] for c in self.calls("from_pretrained")],
                         ["Base", "VoiceDesign", "CustomVoice", "Base"])
        # Every replaced model was really let go, not kept by some reference.
        self.assertEqual([c["name"].split("-")[-1] for c in self.calls("released")], ["Base", "VoiceDesign", "CustomVoice"])
        # The prompt of the unloaded clone model went with it.
        self.assertEqual(len(self.calls("create_voice_clone_prompt")), 2)

    def test_a_gpu_keeps_what_fits_in_its_memory_in_a_dtype_it_has(self):
        cases = [  # (device, dtype, models kept after design and custom)
            ("bf16:16384", "bfloat16", ["clone", "design", "custom"]),
            ("fp16:16384", "float16", ["clone", "design", "custom"]),
            ("fp16:4096", "float16", ["custom"]),
        ]
        for device, dtype, kept in cases:
            with self.subTest(device=device):
                if os.path.exists(self.calls_file):
                    os.unlink(self.calls_file)
                svc = self.service("tts_service.py", STANDIN_CUDA=device)
                self.generate(svc, "/design", [("text", "Hi."), ("instruct", "calm")])
                self.generate(svc, "/custom", [("text", "Hi.")])
                _, health = self.health(svc)
                self.assertEqual((health["device"], health["dtype"]), ("cuda:0", dtype))
                self.assertEqual([m["mode"] for m in health["models"]], kept)
                for c in self.calls("from_pretrained"):
                    self.assertEqual(c["options"], {"device_map": "cuda:0", "dtype": f"torch.{dtype}"})
                self.assertEqual(len(self.calls("empty_cache")), 3 - len(kept))
                svc.stop()

    def test_health_reports_the_download_and_load_with_a_percentage_until_ready(self):
        svc = support.Service("tts_service.py", env=dict(self.env, STANDIN_HUB_DELAY="0.3"), tmpdir=self.tmp.name,
                              wait_ready=False)
        self.addCleanup(svc.stop)
        seen = []
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            status, health = self.health(svc)
            seen.append((status, health["status"], health.get("progress")))
            if status == 200:
                break
            time.sleep(0.1)
        loading = [s for s in seen if s[0] == 202]
        self.assertTrue(loading, seen)
        self.assertTrue(all(s[1] == "loading" for s in loading))
        percents = [s[2] for s in loading]
        self.assertEqual(percents, sorted(percents))
        self.assertGreater(len(set(percents)), 2, seen)
        self.assertEqual(seen[-1], (200, "ok", 100))
        # Every model the service may use was fetched at start; a request that is refused while
        # loading says so.
        self.assertEqual({c["repo_id"] for c in self.calls("hf_hub_download")},
                         {"Qwen/Qwen3-TTS-12Hz-0.6B-Base", "Qwen/Qwen3-TTS-12Hz-0.6B-CustomVoice",
                          "Qwen/Qwen3-TTS-12Hz-1.7B-VoiceDesign"})

    def test_a_model_loaded_on_demand_reports_its_loading_in_the_stream(self):
        svc = self.service("tts_service.py")
        objects = self.generate(svc, "/design", [("text", "Hi."), ("instruct", "calm")])
        messages = [o["message"] for o in objects if o.get("type") == "progress"]
        self.assertIn("loading Qwen/Qwen3-TTS-12Hz-1.7B-VoiceDesign on cpu", messages)

    def test_without_the_hub_the_models_load_from_the_cache(self):
        svc = self.service("tts_service.py", STANDIN_HUB="offline")
        self.assertEqual(self.health(svc)[0], 200)
        self.assertIn("trying the local cache", svc.log())
        self.assertEqual(len(self.calls("from_pretrained")), 1)


class WhisperPathTest(StandInCase):
    def transcribe(self, svc, language):
        return svc.post_form("/transcribe", [("language", language)], [("file", "audio.wav", b"RIFF....any bytes")])

    def test_languages_reach_faster_whisper_as_codes_and_unknown_ones_get_a_400(self):
        svc = self.service("whisper_service.py", WHISPER_MODEL="medium")
        cases = [("de", "de"), ("", None), ("auto", None), ("english", "en"), ("English", "en"), ("en-US", "en"),
                 ("pt_BR", "pt"), ("zh-Hans", "zh"), ("Cantonese", "yue")]
        for language, expected in cases:
            with self.subTest(language=language):
                status, body = self.transcribe(svc, language)
                self.assertEqual((status, json.loads(body)), (200, {"text": "Hallo Welt."}))
                self.assertEqual(self.calls("transcribe")[-1], {"call": "transcribe", "path_is_file": True,
                                                                "language": expected})
        for language in ["klingon", "xx", "e1"]:
            with self.subTest(language=language):
                status, body = self.transcribe(svc, language)
                self.assertEqual(status, 400)
                self.assertIn(f"unsupported language {language!r}", body.decode())
        self.assertEqual(self.calls("WhisperModel"),
                         [{"call": "WhisperModel", "name": "medium", "device": "cpu", "compute_type": "int8"}])

    def test_an_english_only_model_refuses_other_languages(self):
        svc = self.service("whisper_service.py", WHISPER_MODEL="tiny.en")
        status, body = self.transcribe(svc, "german")
        self.assertEqual(status, 422)
        self.assertIn("English only", body.decode())

    def test_the_gpu_is_used_where_the_libraries_allow_it(self):
        cases = [  # (environment, device, compute type, note in the health answer)
            ({}, "cpu", "int8", ""),
            ({"STANDIN_CUDA": "fp16:8192"}, "cuda", "float16", ""),
            ({"STANDIN_CUDA": "fp16:8192", "STANDIN_CT2_CUDA": "0"}, "cpu", "int8", ""),
            ({"STANDIN_CUDA": "fp16:8192", "STANDIN_CUDA_LIBS": "missing"}, "cpu", "int8", "libcublas.so.12"),
        ]
        for env, device, compute, note in cases:
            with self.subTest(env=env):
                svc = self.service("whisper_service.py", **env)
                status, health = self.health(svc)
                self.assertEqual((status, health["device"], health["dtype"]), (200, device, compute))
                self.assertIn(note, health["device_note"])
                self.assertEqual(self.transcribe(svc, "en")[0], 200)
                self.assertEqual(self.calls("WhisperModel")[-1]["device"], device)
                svc.stop()


class PreloadTest(StandInCase):
    def run_preload(self, env):
        full = dict(os.environ)
        full.update(env)
        done = subprocess.run([support.PYTHON, "preload_models.py"], cwd=support.SERVICES, env=full,
                              capture_output=True, text=True, timeout=120)
        events = [json.loads(line) for line in done.stdout.splitlines() + done.stderr.splitlines() if line]
        for e in events:
            self.assertIn(e["type"], ("log", "progress"))
        return done.returncode, events

    def test_downloads_every_model_a_setting_or_fallback_can_name(self):
        code, events = self.run_preload(self.env)
        self.assertEqual(code, 0, events)
        repos = {c["repo_id"] for c in self.calls("hf_hub_download")}
        # The names the application's settings, its defaults and the settings view can hold.
        named = set()
        for path in ["frontend/src/lib/plugins.ts", "src/service/launch_planner.h", "src/db/migrations.cpp"]:
            with open(os.path.join(ROOT, path)) as f:
                named |= {"Qwen/" + n for n in re.findall(r"Qwen3-TTS-12Hz-[\w.]+-\w+", f.read())}
        named |= {"Systran/faster-whisper-tiny", "Systran/faster-whisper-medium"}
        self.assertIn("Qwen/Qwen3-TTS-12Hz-0.6B-CustomVoice", named)
        self.assertLessEqual(named, repos)
        progress = [e["progress"] for e in events if e["type"] == "progress"]
        self.assertEqual(len(progress), len(self.calls("hf_hub_download")) + 1)
        self.assertEqual(progress, sorted(progress))
        self.assertEqual(progress[-1], 100)

    def test_the_services_fall_back_only_to_preloaded_models(self):
        import voicesvc.catalogue as catalogue
        fallbacks = set(catalogue.tts_models({}).values())
        self.assertLessEqual(fallbacks, set(catalogue.preload_repos()))

    def test_a_failed_file_ends_with_status_1_naming_it(self):
        code, events = self.run_preload(dict(self.env, STANDIN_FAIL="Qwen/Qwen3-TTS-12Hz-1.7B-Base/config.json"))
        self.assertEqual(code, 1)
        self.assertIn("missing: Qwen/Qwen3-TTS-12Hz-1.7B-Base/config.json", events[-1]["message"])

    def test_offline_engines_are_checked_instead(self):
        code, events = self.run_preload({})
        self.assertEqual(code, 0, events)
        self.assertEqual(events[-1], {"type": "progress", "progress": 100, "step": "all models ready"})
        # Without espeak-ng on the search path the check fails and names it.
        bin_dir = os.path.join(self.tmp.name, "bin")
        os.mkdir(bin_dir)
        for tool in ("festival", "flite", "sox", "ffmpeg"):
            os.symlink(f"/usr/bin/{tool}", os.path.join(bin_dir, tool))
        code, events = self.run_preload({"PATH": bin_dir})
        self.assertEqual(code, 1)
        self.assertEqual(events[-1]["message"], "missing: espeak-ng")


class GpuCheckTest(StandInCase):
    """The script the application runs in a venv after a GPU install."""

    def test_it_says_whether_the_venv_reaches_a_gpu_and_why_not(self):
        cases = [  # (environment, gpu, words of the reason)
            ({"STANDIN_CUDA": "bf16:8192"}, True, ""),
            ({"STANDIN_CUDA": ""}, False, "torch 2.5.1+cu121: it is built for CUDA 12.1 but sees no usable device"),
        ]
        for env, gpu, reason in cases:
            with self.subTest(env=env):
                full = {**os.environ, **self.env, **env}
                done = subprocess.run([support.PYTHON, os.path.join(support.SERVICES, "check_gpu.py")], env=full,
                                      capture_output=True, text=True, timeout=60)
                self.assertEqual(done.returncode, 0, done.stderr)
                answer = json.loads(done.stdout)
                self.assertEqual((answer["gpu"], answer["library"]), (gpu, "torch 2.5.1+cu121"))
                self.assertIn(reason, answer["reason"])


class StandInTest(unittest.TestCase):
    """The stand-ins refuse what the libraries refuse, so the tests above can catch it."""

    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        os.environ["STANDIN_LOG"] = os.path.join(tmp.name, "calls.jsonl")
        self.addCleanup(os.environ.pop, "STANDIN_LOG")
        self.audio = os.path.join(tmp.name, "audio.wav")
        open(self.audio, "wb").close()

    def test_refusals(self):
        import faster_whisper
        import qwen_tts
        custom = qwen_tts.Qwen3TTSModel.from_pretrained("Qwen/Qwen3-TTS-12Hz-0.6B-CustomVoice")
        design = qwen_tts.Qwen3TTSModel.from_pretrained("Qwen/Qwen3-TTS-12Hz-1.7B-VoiceDesign")
        whisper = faster_whisper.WhisperModel("tiny", device="cpu", compute_type="int8")
        cases = [
            (lambda: custom.generate_voice_clone("Hi.", language="English", ref_audio="x.wav"), "does not support"),
            (lambda: custom.create_voice_clone_prompt("x.wav"), "does not support"),
            (lambda: design.generate_custom_voice("Hi.", speaker="Vivian"), "does not support"),
            (lambda: custom.generate_custom_voice("Hi.", speaker="Bob", language="English"), "Unsupported speakers"),
            (lambda: custom.generate_custom_voice("Hi.", speaker="Vivian", language="en"), "Unsupported languages"),
            (lambda: design.generate_voice_design("Hi.", "calm", language="english", seed=1), "unexpected keyword"),
            (lambda: whisper.transcribe(self.audio, language="english"), "not a valid language code"),
            (lambda: whisper.transcribe(self.audio, language="en-US"), "not a valid language code"),
            (lambda: faster_whisper.WhisperModel("tiny", device="cpu", compute_type="float16"), "float16"),
        ]
        for call, message in cases:
            with self.subTest(message=message):
                with self.assertRaisesRegex((ValueError, TypeError), message):
                    call()
        wavs, rate = design.generate_voice_design("Hi.", "calm", language="Auto")
        self.assertEqual((str(wavs[0].dtype), rate), ("float32", 24000))


if __name__ == "__main__":
    unittest.main()
