"""The transcription service, run by a venv's interpreter as the application runs it."""

import json
import os
import shutil
import socket
import subprocess
import tempfile
import unittest

import support


class TranscribeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        # A venv does not see Debian's packages: the service must still find pocketsphinx.
        venv = os.path.join(cls.tmp.name, "venv_whisper")
        subprocess.run([support.PYTHON, "-m", "venv", "--without-pip", venv], check=True)
        cls.svc = support.Service("whisper_service.py", python=os.path.join(venv, "bin", "python"),
                                  tmpdir=cls.tmp.name)
        cls.scratch = os.path.join(cls.tmp.name, f"orvane-stt-{cls.svc.proc.pid}")
        cls.wavs = []
        for i, sentence in enumerate(support.SENTENCES):
            path = os.path.join(cls.tmp.name, f"s{i}.wav")
            support.festival_wav(sentence, path)
            cls.wavs.append(path)

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        cls.tmp.cleanup()

    def transcribe(self, data, language="en", name="audio.wav"):
        return self.svc.post_form("/transcribe", [("language", language)], [("file", name, data)])

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def test_english_speech_comes_back_as_text(self):
        heard = []
        for path in self.wavs:
            status, body = self.transcribe(self.read(path))
            self.assertEqual(status, 200, body)
            heard.append(json.loads(body)["text"])
        self.assertLessEqual(support.wer(" ".join(support.SENTENCES), " ".join(heard)), 0.10, heard)
        self.assertIn("engine: pocketsphinx", self.svc.log())
        self.assertEqual(os.listdir(self.scratch), [])

    def test_low_and_high_voices_are_heard_alike(self):
        # The recogniser's features are warped by the speaker's pitch: a low male voice is heard
        # as it is, the female one with its formants brought down.
        for name, make, warp in [("flite rms", lambda s, p: support.flite_wav("rms", s, p), "1"),
                                 ("festival hts", support.festival_wav, "1.3")]:
            with self.subTest(name):
                heard = []
                for i, sentence in enumerate(support.SENTENCES):
                    path = os.path.join(self.tmp.name, f"{name}-{i}.wav")
                    make(sentence, path)
                    lines = len(self.svc.lines)
                    status, body = self.transcribe(self.read(path))
                    self.assertEqual(status, 200, body)
                    heard.append(json.loads(body)["text"])
                    self.assertTrue(self.svc.wait_line(f"frequency warp {warp}", lines), self.svc.lines[lines:])
                # flite's rms is heard with 3 errors in these 29 words ("Stella" among them).
                self.assertLessEqual(support.wer(" ".join(support.SENTENCES), " ".join(heard)), 0.15, heard)

    def test_any_format_ffmpeg_reads(self):
        mp3 = os.path.join(self.tmp.name, "s0.mp3")
        subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", self.wavs[0], "-ac", "2",
                        "-ar", "44100", mp3], check=True)
        # Sent under the name "audio.wav" whatever it really is, as the application does.
        status, body = self.transcribe(self.read(mp3))
        self.assertEqual(status, 200, body)
        self.assertIn(b"fox", body)

    def test_refusals_name_the_problem(self):
        cases = [
            ("other language", self.read(self.wavs[0]), "de", 422, b"'de' is not supported"),
            ("not audio", b"plain text, not audio" * 20, "en", 400, b"not audio"),
        ]
        for name, data, language, status, text in cases:
            with self.subTest(name):
                got, body = self.transcribe(data, language)
                self.assertEqual(got, status)
                self.assertIn(text, body)
        got, body = self.svc.post_form("/transcribe", [("language", "en")])
        self.assertEqual((got, body), (400, b'no audio file (form field "file") was sent'))
        self.assertEqual(self.transcribe(self.read(self.wavs[1]))[0], 200)


class InstalledPortTest(unittest.TestCase):
    def test_the_service_listens_on_the_port_of_the_installed_runtime_manifest(self):
        with tempfile.TemporaryDirectory() as root:
            shutil.copytree(support.SERVICES, os.path.join(root, "services"),
                            ignore=shutil.ignore_patterns("__pycache__"))
            with socket.socket() as s:
                s.bind(("127.0.0.1", 0))
                port = s.getsockname()[1]
            with open(os.path.join(root, "runtime_manifest.json"), "w") as f:
                json.dump({"install_root": root, "plugins": {"whisper": {"python": "x", "entry":
                           "whisper_service.py", "port": port}}}, f)
            # Started from another working folder, as the application starts it.
            svc = support.Service(os.path.join(root, "services", "whisper_service.py"), args=(),
                                  wait_ready=False, tmpdir=root)
            try:
                self.assertEqual(svc.port, port)
                svc.wait_ready()
            finally:
                svc.stop()


if __name__ == "__main__":
    unittest.main()
