"""The offline service knows every preset speaker the views offer, under the name they send, with
the gender they show, in their order."""

import unittest

import support
from voicesvc import offline_tts


class PresetSpeakersTest(unittest.TestCase):
    def test_the_services_presets_are_the_views_list(self):
        listed = support.preset_speakers()
        self.assertEqual(offline_tts.CUSTOM_NAMES, [s["name"] for s in listed])
        for speaker in listed:
            with self.subTest(speaker["name"]):
                self.assertEqual(offline_tts.custom_style(speaker["name"], "").gender, speaker["gender"].lower())


if __name__ == "__main__":
    unittest.main()
