#!/usr/bin/python3.11
"""Word error rate of every offline voice, heard back by the offline recogniser.

    /usr/bin/python3.11 bench/ai_voices_wer.py [--only design|custom|clone] [--quick]

Drives the real TTS and transcription services over HTTP: the design instructions below, the
nine custom speakers, and clones of four references (a plain Festival voice, a lowered male, a
raised female, a flite male). Each voice speaks the round-trip sentences of the tests and a set
of other sentences the tests never use; the WER of both sets is printed per voice, so a voice
that only does well on the test sentences shows up.
"""

import argparse
import json
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "ai", "tests"))

import support  # noqa: E402

# The sentences of the service bench, the round trip that bench/run reports.
from ai_speech import SENTENCES as TEST_SENTENCES  # noqa: E402

# Held out: plain sentences of the Harvard lists that no test speaks.
OTHER_SENTENCES = [
    "It's easy to tell the depth of a well.",
    "These days a chicken leg is a rare dish.",
    "The box was thrown beside the parked truck.",
    "Four hours of steady work faced us.",
    "The juice of lemons makes fine punch.",
    "Rice is often served in round bowls.",
]

DESIGNS = [
    "A calm female voice.",
    "A deep male voice, speaking slowly.",
    "A high female voice, fast and cheerful.",
    "A young boy, excited.",
    "An old woman, tired and sad.",
    "A man speaking quickly and loudly.",
]
SPEAKERS = ["Vivian", "Serena", "Ono_Anna", "Sohee", "Uncle_Fu", "Dylan", "Eric", "Ryan", "Aiden"]
REFERENCE_TEXT = "The birch canoe slid on the smooth planks. Glue the sheet to the dark blue background."


def references(tmp):
    """(name, WAV bytes) of the clone references, made with the machine's engines."""
    out = []
    plain = os.path.join(tmp, "plain.wav")
    support.festival_wav(REFERENCE_TEXT, plain)
    for name, source, cents in [("festival", plain, 0), ("festival +850 cents", plain, 850)]:
        path = os.path.join(tmp, f"{len(out)}.wav")
        support.sox(source, path, "pitch", str(cents)) if cents else support.sox(source, path)
        out.append((name, path))
    rms = os.path.join(tmp, "rms.wav")
    support.flite_wav("rms", REFERENCE_TEXT, rms)
    low = os.path.join(tmp, "low.wav")
    support.sox(rms, low, "pitch", "-150")
    out.append(("flite rms -150 cents", low))
    awb = os.path.join(tmp, "awb.wav")
    support.flite_wav("awb", REFERENCE_TEXT, awb)
    out.append(("flite awb", awb))
    result = []
    for name, path in out:
        with open(path, "rb") as f:
            result.append((name, f.read()))
    return result


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--only", choices=["design", "custom", "clone"])
    ap.add_argument("--quick", action="store_true", help="the test sentences only")
    ap.add_argument("--save", metavar="DIR", help="keep every generated WAV in DIR")
    args = ap.parse_args()
    tmp = tempfile.TemporaryDirectory()
    tts = support.Service("tts_service.py", tmpdir=tmp.name)
    stt = support.Service("whisper_service.py", tmpdir=tmp.name)
    voices = []
    if args.only in (None, "design"):
        voices += [("design", d, "/design", [("instruct", d), ("sample_rate", "24000")], []) for d in DESIGNS]
    if args.only in (None, "custom"):
        voices += [("custom", s, "/custom", [("speaker", s), ("sample_rate", "22050")], []) for s in SPEAKERS]
    if args.only in (None, "clone"):
        voices += [("clone", name, "/clone", [("ref_text", REFERENCE_TEXT)], [("speaker_wav", "ref_0.wav", data)])
                   for name, data in references(tmp.name)]
    sets = {"test": TEST_SENTENCES} if args.quick else {"test": TEST_SENTENCES, "other": OTHER_SENTENCES}
    rows = []
    started = time.monotonic()
    for mode, name, route, fields, files in voices:
        row = {"mode": mode, "voice": name, "misheard": []}
        for set_name, sentences in sets.items():
            heard = []
            for n, sentence in enumerate(sentences):
                status, body = tts.post_form(route, [("text", sentence), *fields], files)
                if status != 200:
                    raise SystemExit(f"{mode} {name}: {status} {body[:200]!r}")
                wav = support.result_wav(support.stream_objects(body))
                if args.save:
                    os.makedirs(args.save, exist_ok=True)
                    stem = f"{mode}-{name}-{set_name}-{n}".replace(" ", "_").replace("/", "_")
                    with open(os.path.join(args.save, stem + ".wav"), "wb") as f:
                        f.write(wav)
                    with open(os.path.join(args.save, stem + ".txt"), "w") as f:
                        f.write(sentence)
                status, body = stt.post_form("/transcribe", [("language", "en")], [("file", "a.wav", wav)])
                text = json.loads(body)["text"]
                heard.append(text)
                if support.wer(sentence, text) > 0:
                    row["misheard"].append(f"{sentence!r} -> {text!r}")
            row[set_name] = support.wer(" ".join(sentences), " ".join(heard))
        rows.append(row)
        print(f"{mode:7s} {name:42s} " + "  ".join(f"{k} {row[k]:.3f}" for k in sets), flush=True)
    tts.stop()
    stt.stop()
    print(f"\n{len(rows)} voices in {time.monotonic() - started:.0f} s; load average "
          f"{os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    for mode in ("design", "custom", "clone"):
        mine = [r for r in rows if r["mode"] == mode]
        if mine:
            print(f"{mode}: " + "  ".join(f"{k} mean {sum(r[k] for r in mine) / len(mine):.3f}, "
                                          f"worst {max(r[k] for r in mine):.3f}" for k in sets))
    print("\nmisheard:")
    for r in rows:
        for line in r["misheard"]:
            print(f"  {r['mode']} {r['voice']}: {line}")


if __name__ == "__main__":
    main()
