"""What the voices sound like: pitch and length of the offline engine's output."""

import os
import tempfile
import unittest

import support
from support import audio

TEXT = "Please call Stella and ask her to bring these things with her."


class PitchEstimatorTest(unittest.TestCase):
    def test_estimates_known_fundamentals(self):
        with tempfile.TemporaryDirectory() as tmp:
            for hz in (95, 180, 290):
                with self.subTest(hz=hz):
                    path = os.path.join(tmp, f"saw{hz}.wav")
                    support.sox("-n", "-r", "16000", "-b", "16", path, "synth", "1.5", "sawtooth", str(hz),
                                "gain", "-6")
                    self.assertAlmostEqual(audio.analyse_file(path).median(), hz, delta=hz * 0.02)


class VoicesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.svc = support.Service("tts_service.py", tmpdir=cls.tmp.name)

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        cls.tmp.cleanup()

    def speak(self, route, fields, files=()):
        status, body = self.svc.post_form(route, fields, files)
        self.assertEqual(status, 200, body[:300])
        return support.result_wav(support.stream_objects(body))

    def test_design_words_choose_pitch_and_pace(self):
        deep_f0, deep_len = support.analyse_wav(
            self.speak("/design", [("text", TEXT), ("instruct", "A deep male voice, speaking slowly.")]))
        high_f0, high_len = support.analyse_wav(
            self.speak("/design", [("text", TEXT), ("instruct", "A high female voice, fast and cheerful.")]))
        self.assertLess(deep_f0 * 1.5, high_f0)
        self.assertGreater(deep_len, high_len * 1.3)

    def test_the_nine_speakers_are_distinct_and_sound_their_gender(self):
        speakers = support.preset_speakers()
        female = [s["name"] for s in speakers if s["gender"] == "Female"]
        male = [s["name"] for s in speakers if s["gender"] == "Male"]
        outputs = {}
        for speaker in female + male:
            wav = self.speak("/custom", [("text", "Good morning to you all."), ("speaker", speaker)])
            outputs[speaker] = (wav, support.analyse_wav(wav)[0])
        self.assertEqual(len({wav for wav, _ in outputs.values()}), len(speakers))
        lowest_female = min(outputs[s][1] for s in female)
        highest_male = max(outputs[s][1] for s in male)
        self.assertGreater(lowest_female, highest_male, {s: round(f) for s, (_, f) in outputs.items()})

    def test_clone_matches_the_reference_pitch_within_two_semitones(self):
        cases = [
            # (name, fixture maker, sox pitch shift in cents)
            ("low male", lambda p: support.flite_wav("rms", "The birch canoe slid on the smooth planks. "
                                                     "Glue the sheet to the dark blue background.", p), -150),
            ("high female", lambda p: support.festival_wav("The birch canoe slid on the smooth planks. "
                                                           "Glue the sheet to the dark blue background.", p), 850),
        ]
        for name, make, cents in cases:
            with self.subTest(name):
                raw = os.path.join(self.tmp.name, f"{name}-raw.wav")
                ref = os.path.join(self.tmp.name, f"{name}.wav")
                make(raw)
                support.sox(raw, ref, "pitch", str(cents))
                ref_f0 = audio.analyse_file(ref).median()
                self.assertTrue(90 <= ref_f0 <= 300, ref_f0)
                with open(ref, "rb") as f:
                    data = f.read()
                status, body = self.svc.post_form("/clone", [("text", TEXT), ("ref_text", "The birch canoe.")],
                                                  [("speaker_wav", "ref_0.wav", data)])
                objects = support.stream_objects(body)
                self.assertTrue(any("approximate clone" in o.get("message", "") for o in objects))
                out_f0, _ = support.analyse_wav(support.result_wav(objects))
                self.assertLessEqual(abs(audio.semitones(out_f0, ref_f0)), 2.0,
                                     f"reference {ref_f0:.0f} Hz, clone {out_f0:.0f} Hz")
        self.assertIn("approximate clone", self.svc.log())

    def test_other_languages_are_spoken_by_espeak(self):
        for language, text in [("de", "Guten Morgen, wie geht es dir?"), ("ja", "こんにちは、元気ですか。"),
                               ("ko", "안녕하세요.")]:
            with self.subTest(language):
                wav = self.speak("/custom", [("text", text), ("language", language), ("speaker", "Eric")])
                _, duration = support.analyse_wav(wav)
                self.assertGreater(duration, 0.5)
        self.assertIn("voice espeak-ng ko+m3", self.svc.log())


if __name__ == "__main__":
    unittest.main()
