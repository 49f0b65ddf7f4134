"""The real-model adapters, against stand-in modules that record the calls they receive (this
proves the adapter's use of the packages' interfaces, not the models)."""

import json
import os
import subprocess
import tempfile
import unittest

import support
from support import audio

STANDINS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "standins")


class StandInCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.calls_file = os.path.join(self.tmp.name, "calls.jsonl")
        self.env = {"PYTHONPATH": STANDINS, "STANDIN_LOG": self.calls_file}

    def calls(self, name=None):
        if not os.path.exists(self.calls_file):
            return []
        with open(self.calls_file) as f:
            rows = [json.loads(line) for line in f]
        return [r for r in rows if name is None or r["call"] == name]


class QwenPathTest(StandInCase):
    def test_each_mode_reaches_its_model_and_method(self):
        env = dict(self.env, QWEN_MODEL="Qwen3-TTS-12Hz-1.7B-Base", QWEN_CUSTOM_MODEL="acme/custom-voice")
        svc = support.Service("tts_service.py", env=env, tmpdir=self.tmp.name)
        self.addCleanup(svc.stop)
        ref = os.path.join(self.tmp.name, "ref.wav")
        support.sox("-n", "-r", "16000", "-b", "16", ref, "synth", "1", "sine", "150")
        with open(ref, "rb") as f:
            ref_bytes = f.read()
        requests = [
            ("/clone", [("text", "One. Two."), ("ref_text", "hello"), ("language", "en"),
                        ("temperature", "0.7"), ("top_k", "40"), ("sample_rate", "16000")],
             [("speaker_wav", "ref_0.wav", ref_bytes), ("speaker_wav", "ref_1.wav", ref_bytes)]),
            ("/clone", [("text", "No transcript.")], [("speaker_wav", "ref_0.wav", ref_bytes)]),
            ("/design", [("text", "Designed."), ("instruct", "a warm voice"), ("language", "zh")], []),
            ("/custom", [("text", "Custom."), ("speaker", "Sohee"), ("instruct", "happy")], []),
        ]
        wavs = []
        for route, fields, files in requests:
            status, body = svc.post_form(route, fields, files)
            self.assertEqual(status, 200, body)
            wavs.append(support.result_wav(support.stream_objects(body)))

        self.assertIn("engine: qwen_tts models", svc.log())
        loaded = [c["name"] for c in self.calls("from_pretrained")]
        self.assertEqual(loaded, ["Qwen/Qwen3-TTS-12Hz-1.7B-Base", "Qwen/Qwen3-TTS-12Hz-1.7B-VoiceDesign",
                                  "acme/custom-voice"])
        clones = self.calls("generate_voice_clone")
        self.assertEqual([c["text"] for c in clones], ["One.", "Two.", "No transcript."])
        self.assertEqual(clones[0]["language"], "English")
        self.assertEqual(clones[0]["ref_text"], "hello")
        self.assertTrue(clones[0]["ref_audio_is_file"])
        self.assertEqual(clones[0]["kw"], {"temperature": 0.7, "top_k": 40})
        self.assertEqual(clones[2]["kw"], {"x_vector_only_mode": True})
        design = self.calls("generate_voice_design")[0]
        self.assertEqual((design["language"], design["instruct"]), ("Chinese", "a warm voice"))
        custom = self.calls("generate_custom_voice")[0]
        self.assertEqual((custom["speaker"], custom["instruct"]), ("Sohee", "happy"))

        # Two sentences of half a second each, resampled to the asked rate.
        pcm, rate, channels = audio.read_wav(wavs[0])
        self.assertEqual((rate, channels), (16000, 1))
        self.assertAlmostEqual(len(pcm) / 2 / rate, 1.0, delta=0.02)
        self.assertEqual(audio.read_wav(wavs[2])[1], 24000)
        self.assertEqual(os.listdir(os.path.join(self.tmp.name, f"orvane-tts-{svc.proc.pid}")), [])


class WhisperPathTest(StandInCase):
    def test_faster_whisper_gets_the_model_on_cpu_int8_and_the_language(self):
        svc = support.Service("whisper_service.py", env=dict(self.env, WHISPER_MODEL="medium"),
                              tmpdir=self.tmp.name)
        self.addCleanup(svc.stop)
        for language, expected in [("de", "de"), ("", None), ("auto", None)]:
            with self.subTest(language=language):
                status, body = svc.post_form("/transcribe", [("language", language)],
                                             [("file", "audio.wav", b"RIFF....any bytes")])
                self.assertEqual((status, json.loads(body)), (200, {"text": "Hallo Welt."}))
                self.assertEqual(self.calls("transcribe")[-1], {"call": "transcribe", "path_is_file": True,
                                                                "language": expected})
        self.assertEqual(self.calls("WhisperModel"),
                         [{"call": "WhisperModel", "name": "medium", "device": "cpu", "compute_type": "int8"}])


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

    def test_downloads_every_offered_model_file_by_file(self):
        code, events = self.run_preload(self.env)
        self.assertEqual(code, 0, events)
        repos = {c["repo_id"] for c in self.calls("hf_hub_download")}
        self.assertIn("Qwen/Qwen3-TTS-12Hz-1.7B-VoiceDesign", repos)
        self.assertIn("Qwen/Qwen3-TTS-12Hz-0.6B-Base", repos)
        self.assertIn("Systran/faster-whisper-tiny", repos)
        progress = [e["progress"] for e in events if e["type"] == "progress"]
        self.assertEqual(len(progress), len(self.calls("hf_hub_download")) + 1)
        self.assertEqual(progress, sorted(progress))
        self.assertEqual(progress[-1], 100)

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


if __name__ == "__main__":
    unittest.main()
