"""The TTS service over real HTTP on loopback, with the offline engines."""

import http.client
import json
import os
import re
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import support
from support import audio

SHORT = "Hello there. This is a short test."


class LoadingTest(unittest.TestCase):
    def test_health_is_202_while_loading_then_200(self):
        # Below 500, so that a long first load is not taken for a failing service.
        svc = support.Service("tts_service.py", wait_ready=False)
        try:
            first, body = svc.request("GET", "/health")
            self.assertEqual(first, 202, "health must answer at once, before the voices are loaded")
            self.assertEqual(json.loads(body)["status"], "loading")
            status, body = svc.post_form("/design", [("text", SHORT)])
            self.assertEqual((status, body), (503, b"loading"))
            svc.wait_ready()
            self.assertIn("engine: offline", svc.log())
            status, body = svc.request("GET", "/health")
            self.assertEqual((status, json.loads(body)["status"], json.loads(body)["engine"]), (200, "ok", "offline"))
        finally:
            svc.stop()


class TTSServiceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.svc = support.Service("tts_service.py", tmpdir=cls.tmp.name)
        cls.scratch = os.path.join(cls.tmp.name, f"orvane-tts-{cls.svc.proc.pid}")
        cls.ref = os.path.join(cls.tmp.name, "ref.wav")
        support.festival_wav("The rainbow is a division of white light into many colours.", cls.ref)

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        cls.tmp.cleanup()

    def post(self, route, fields, files=()):
        status, body = self.svc.post_form(route, fields, files)
        self.assertEqual(status, 200, body[:300])
        return support.stream_objects(body)

    def reference(self):
        with open(self.ref, "rb") as f:
            return f.read()

    def assert_no_scratch_left(self):
        self.assertEqual(os.listdir(self.scratch), [])

    def test_each_route_streams_progress_then_one_result_at_the_requested_rate(self):
        cases = [
            ("/design", [("text", SHORT), ("instruct", "a calm woman"), ("sample_rate", "16000")], [], 16000),
            ("/custom", [("text", SHORT), ("speaker", "Ryan"), ("sample_rate", "22050"),
                         ("temperature", "0.7"), ("top_p", "0.85"), ("top_k", "40")], [], 22050),
            ("/clone", [("text", SHORT), ("ref_text", "The rainbow.")],
             [("speaker_wav", "ref_0.wav", None)], 24000),
        ]
        for route, fields, files, rate in cases:
            with self.subTest(route=route):
                files = [(n, f, self.reference()) for n, f, _ in files]
                objects = self.post(route, fields, files)
                kinds = [o["type"] for o in objects]
                self.assertEqual(kinds[-1], "result")
                self.assertEqual(kinds.count("result"), 1)
                progress = [o for o in objects if o["type"] == "progress"]
                self.assertGreaterEqual(len(progress), 2, "one report per sentence at least")
                values = [p["progress"] for p in progress]
                self.assertEqual(values, sorted(values))
                self.assertTrue(all(isinstance(p["message"], str) and p["message"] for p in progress))
                pcm, got_rate, channels = audio.read_wav(support.result_wav(objects))
                self.assertEqual((got_rate, channels), (rate, 1))
                self.assertGreater(len(pcm) / 2 / rate, 1.0)
        self.assertIn("sampling {'temperature': 0.7, 'top_p': 0.85, 'top_k': 40}", self.svc.log())
        self.assert_no_scratch_left()

    def test_refused_requests_are_clear_and_the_service_keeps_serving(self):
        not_audio = b"this is a text file, not audio\n" * 10
        cases = [
            ("empty text", "/design", [("text", "  ")], [], "text is empty"),
            ("no text field", "/design", [("instruct", "a man")], [], "text is empty"),
            ("unknown speaker", "/custom", [("text", SHORT), ("speaker", "Bob")], [],
             ", ".join(s["name"] for s in support.preset_speakers())),
            ("unknown language", "/design", [("text", SHORT), ("language", "xx")], [], "unsupported language 'xx'"),
            ("bad sample rate", "/design", [("text", SHORT), ("sample_rate", "96000.5")], [], "sample_rate"),
            ("reference not audio", "/clone", [("text", SHORT)], [("speaker_wav", "ref_0.wav", not_audio)],
             "reference 0 is not audio"),
            ("no reference", "/clone", [("text", SHORT)], [], "no reference audio"),
            ("seed not a whole number", "/design", [("text", SHORT), ("seed", "1.5")], [], "seed must be"),
            ("seed out of range", "/design", [("text", SHORT), ("seed", "4294967296")], [], "seed must be"),
        ]
        for name, route, fields, files, expected in cases:
            with self.subTest(name):
                objects = self.post(route, fields, files)
                self.assertEqual(len(objects), 1, objects)
                self.assertEqual(objects[0]["type"], "error")
                self.assertIn(expected, objects[0]["message"])
        self.assertEqual(self.svc.post_form("/design", [("text", "Still here.")])[0], 200)
        self.assert_no_scratch_left()

    def test_a_seed_gives_a_repeatable_reading_and_another_seed_another(self):
        # A chunk spoken again after a failed check must not come back the same.
        def take(seed=None):
            fields = [("text", SHORT), ("instruct", "a calm woman")] + ([("seed", str(seed))] if seed is not None else [])
            pcm, _, _ = audio.read_wav(support.result_wav(self.post("/design", fields)))
            return pcm
        plain, first, again, other = take(), take(1), take(1), take(2)
        self.assertEqual(first, again)
        self.assertNotEqual(first, other)
        self.assertNotEqual(plain, first)
        self.assertIn("'seed': 2", self.svc.log())

    def test_foreign_host_origin_oversize_and_malformed_bodies_get_status_codes(self):
        port = self.svc.port
        body, ctype = support.multipart([("text", SHORT)])
        cases = [
            ("foreign host", "GET", "/health", None, {"Host": f"attacker.example:{port}"}, 403),
            ("host without port", "GET", "/health", None, {"Host": "127.0.0.1"}, 403),
            ("localhost host", "GET", "/health", None, {"Host": f"localhost:{port}"}, 200),
            ("origin header", "POST", "/design", body,
             {"Content-Type": ctype, "Origin": "http://127.0.0.1:5173"}, 403),
            ("not multipart", "POST", "/design", b"text=hi",
             {"Content-Type": "application/x-www-form-urlencoded"}, 400),
            ("empty form", "POST", "/design", b"", {"Content-Type": "multipart/form-data; boundary=x"}, 400),
            ("unknown route", "POST", "/speak", body, {"Content-Type": ctype}, 404),
        ]
        for name, method, path, data, headers, expected in cases:
            with self.subTest(name):
                conn = self.svc.connection()
                conn.putrequest(method, path, skip_host="Host" in headers)
                for k, v in headers.items():
                    conn.putheader(k, v)
                if data is not None:
                    conn.putheader("Content-Length", str(len(data)))
                conn.endheaders(data)
                r = conn.getresponse()
                self.assertEqual(r.status, expected, r.read()[:200])
                conn.close()

    def test_oversized_upload_is_refused_before_the_body_is_sent(self):
        conn = self.svc.connection(timeout=10)
        conn.putrequest("POST", "/clone")
        conn.putheader("Content-Type", "multipart/form-data; boundary=x")
        conn.putheader("Content-Length", str(201 * 1024 * 1024))
        conn.putheader("Expect", "100-continue")
        conn.endheaders()
        r = conn.getresponse()
        self.assertEqual(r.status, 413)
        self.assertIn(b"200 MiB", r.read())
        conn.close()

    def test_scheme_text_cannot_run_commands_in_festival(self):
        marker = os.path.join(self.tmp.name, "pwned")
        text = f'Hello") (system "touch {marker}") (print "x'
        objects = self.post("/design", [("text", text)])
        self.assertEqual(support.errors(objects), [])
        support.result_wav(objects)
        self.assertFalse(os.path.exists(marker))

    def test_enhancement_brings_quiet_speech_to_a_common_level(self):
        def rms_dbfs(objects):
            pcm, _, _ = audio.read_wav(support.result_wav(objects))
            x = audio.samples(pcm)
            import math
            return 20 * math.log10(math.sqrt(sum(v * v for v in x) / len(x)) / 32768)

        plain = rms_dbfs(self.post("/design", [("text", SHORT), ("instruct", "a quiet whisper")]))
        enhanced = rms_dbfs(self.post("/design", [("text", SHORT), ("instruct", "a quiet whisper"),
                                                  ("enhance_audio_flag", "true")]))
        self.assertAlmostEqual(enhanced, -20.0, delta=1.5)
        self.assertLess(plain, enhanced - 3)

    def test_long_text_is_chunked_with_progress_and_health_stays_responsive(self):
        # 20,000 characters through espeak-ng (French) keeps the test quick.
        sentence = "Le petit chat dort sur le canapé pendant que la pluie tombe. "
        text = (sentence * (20000 // len(sentence) + 1))[:20000]
        holder = {}

        def long_request():
            holder["result"] = self.svc.post_form("/design", [("text", text), ("language", "fr"),
                                                              ("sample_rate", "8000")])

        worker = threading.Thread(target=long_request)
        worker.start()
        time.sleep(0.5)
        health_times = []
        while worker.is_alive() and len(health_times) < 5:
            t = time.monotonic()
            self.assertEqual(self.svc.health(), 200)
            health_times.append(time.monotonic() - t)
            time.sleep(0.1)
        worker.join(300)
        status, body = holder["result"]
        self.assertEqual(status, 200)
        objects = support.stream_objects(body)
        progress = [o for o in objects if o["type"] == "progress"]
        self.assertGreater(len(progress), 50)
        last = re.fullmatch(r"synthesised sentence (\d+) of (\d+)", progress[-2]["message"])
        self.assertIsNotNone(last, progress[-2])
        self.assertEqual(last.group(1), last.group(2))
        pcm, rate, _ = audio.read_wav(support.result_wav(objects))
        self.assertGreater(len(pcm) / 2 / rate, 600)
        self.assertTrue(health_times, "the request finished before health could be asked")

    def test_requests_are_served_one_at_a_time(self):
        long_text = "Das ist ein langer Satz für den ersten Auftrag. " * 150
        body, ctype = support.multipart([("text", long_text), ("language", "de")])
        conn = self.svc.connection()
        conn.request("POST", "/design", body, {"Content-Type": ctype})
        first = conn.getresponse()
        self.assertEqual(first.status, 200)
        self.assertIn(b'"progress"', first.readline())  # the first request holds the turn now

        finished = {}

        def second():
            status, data = self.svc.post_form("/design", [("text", "Kurz."), ("language", "de")])
            finished["second"] = (time.monotonic(), status, support.stream_objects(data))

        waiting = threading.Thread(target=second)
        waiting.start()
        lines = []
        for line in first:
            lines.append(line)
            if b'"audio assembled"' in line:
                finished["first"] = time.monotonic()  # only the result is still to come
        conn.close()
        waiting.join(300)
        support.result_wav(support.stream_objects(b"".join(lines)))
        when, status, objects = finished["second"]
        self.assertEqual(status, 200)
        support.result_wav(objects)
        self.assertGreater(when, finished["first"], "the second request must wait for the first")

    def test_a_client_that_disconnects_stops_its_work(self):
        text = "This sentence is spoken again and again by the service. " * 60
        body, ctype = support.multipart([("text", text)])
        sock = socket.create_connection(("127.0.0.1", self.svc.port))
        sock.sendall(f"POST /design HTTP/1.1\r\nHost: 127.0.0.1:{self.svc.port}\r\n"
                     f"Content-Type: {ctype}\r\nContent-Length: {len(body)}\r\n\r\n".encode() + body)
        received = b""
        while received.count(b'"progress"') < 3:
            chunk = sock.recv(4096)
            self.assertTrue(chunk)
            received += chunk
        sock.close()
        deadline = time.monotonic() + 60
        while "client disconnected: work stopped" not in self.svc.log() and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertIn("client disconnected: work stopped", self.svc.log())
        objects = self.post("/design", [("text", "After the disconnect.")])
        support.result_wav(objects)
        self.assert_no_scratch_left()


if __name__ == "__main__":
    unittest.main()
