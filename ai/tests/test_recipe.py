"""The recipe that builds the AI folder beside the executable."""

import json
import os
import subprocess
import tarfile
import tempfile
import unittest

import support

RECIPE = os.path.join(support.AI, "build_runtime.py")


class RecipeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.out = os.path.join(cls.tmp.name, "ai")
        subprocess.run([support.PYTHON, RECIPE, "--out", cls.out], check=True)
        with open(os.path.join(cls.out, "installer", "manifest", "runtime.json")) as f:
            cls.manifest = json.load(f)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_manifest_names_what_the_application_expects(self):
        m = self.manifest
        self.assertEqual({n: (p["venv_path"], p["python"], p["service"]["port"]) for n, p in m["plugins"].items()},
                         {"qwen": ("venv_qwen", "3.11", 12804), "whisper": ("venv_whisper", "3.11", 12805)})
        for name, plugin in m["plugins"].items():
            self.assertTrue(os.path.isfile(os.path.join(self.out, "services", plugin["service"]["entry"])), name)
            for profile in ("cpu", "gpu"):
                for req in plugin["requirements"][profile]:
                    self.assertTrue(os.path.isfile(os.path.join(self.out, "runtime", req)), req)
        for platform in ("linux-amd64", "windows-amd64"):
            self.assertIn(platform, m["platforms"])
            self.assertIn(platform, m["python_bundles"]["3.11"])
        self.assertTrue(m["python_bundles"]["3.11"]["windows-amd64"].endswith(".zip"))
        self.assertTrue(os.path.isfile(os.path.join(self.out, "services", "preload_models.py")))

    def test_offline_requirement_lists_install_nothing(self):
        for name in os.listdir(os.path.join(self.out, "runtime", "requirements")):
            with open(os.path.join(self.out, "runtime", "requirements", name)) as f:
                lines = [l for l in f.read().splitlines() if l.strip() and not l.startswith("#")]
            self.assertEqual(lines, [], name)

    def test_bundles_hold_executable_regular_files_that_run_the_tools(self):
        linux = self.manifest["platforms"]["linux-amd64"]
        bundles = {"python": self.manifest["python_bundles"]["3.11"]["linux-amd64"],
                   "ffmpeg": linux["ffmpeg_bundle"], "sox": linux["sox_bundle"]}
        probes = {"python": (["bin/python3", "-c", "import sys; print(sys.version_info[:2])"], "(3, 11)"),
                  "ffmpeg": (["ffmpeg", "-version"], "ffmpeg version"),
                  "sox": (["sox", "--version"], "SoX")}
        for name, file_name in bundles.items():
            with self.subTest(name):
                path = os.path.join(self.out, "runtime", "bundles", file_name)
                dest = os.path.join(self.tmp.name, "x-" + name)
                with tarfile.open(path) as tar:
                    for member in tar.getmembers():
                        self.assertTrue(member.isreg(), member.name)
                        self.assertEqual(member.mode, 0o755, member.name)
                    tar.extractall(dest)
                args, expected = probes[name]
                done = subprocess.run([os.path.join(dest, args[0]), *args[1:]], capture_output=True, text=True)
                self.assertIn(expected, done.stdout)

    def test_a_second_build_rewrites_nothing(self):
        def stamps():
            return {os.path.join(r, f): os.stat(os.path.join(r, f)).st_mtime_ns
                    for r, _, files in os.walk(self.out) for f in files}

        before = stamps()
        subprocess.run([support.PYTHON, RECIPE, "--out", self.out], check=True)
        self.assertEqual(stamps(), before)

    def test_full_lists_replace_the_offline_ones(self):
        out = os.path.join(self.tmp.name, "full")
        subprocess.run([support.PYTHON, RECIPE, "--out", out, "--requirements", "full"], check=True)
        with open(os.path.join(out, "runtime", "requirements", "qwen-cpu.txt")) as f:
            self.assertIn("qwen-tts", f.read())
        with open(os.path.join(out, "runtime", "requirements", "whisper-cpu.txt")) as f:
            self.assertIn("faster-whisper", f.read())


if __name__ == "__main__":
    unittest.main()
