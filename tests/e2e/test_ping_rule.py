"""The ping rule of topic sockets and of MQTT clients that set keep-alive 0,
at two intervals: a client that sends nothing and takes nothing (its
program reads nothing and answers no ping) is pinged once and cut within
twice `--topic-ping-interval` of its last word, never before the interval;
one that answers each ping, and says nothing else, is pinged about once an
interval, each ping after an interval of silence, and is kept.

The figures checked are the server's own: the silence its debug line names
for each ping and its line for each cut, and how many pings it sent. The
one figure the test measures itself, how long a silent client lasted after
its last word, is checked against a generous bound only (twice the interval
and what a busy machine may add to a timer), above the three intervals the
rule before took."""
import json
import re
import sys
import threading
import time
import unittest

from harness import Server
from wsflood import Reader, binary, frame, open_socket, text

# Above a figure the rule bounds, what a busy machine may add to a timer
# before the figure counts as wrong.
LATE = 2.0
LIMIT = 60
PINGS_OF_A_LIVE_CLIENT = 3
CONNECT_NO_KEEPALIVE = bytes.fromhex("101000044d5154540402000000046b656570")  # ClientId "keep", keep-alive 0
CONNACK = bytes.fromhex("20020000")
PING_LINE = re.compile(r"pinging WebSocket connection_id=(\S+): it sent nothing and took nothing for ([\d.]+) s")
CUT_LINE = re.compile(r"cutting WebSocket connection_id=(\S+): it sent nothing, not even a pong, and took nothing "
                      r"for ([\d.]+) s")


class PingRule:
    """One server at `PERIOD`; the test opens four clients at once: a silent
    and a live topic socket, a silent and a live MQTT client."""
    PERIOD = None

    @classmethod
    def setUpClass(cls):
        cls.server = Server("--topic-ping-interval", str(cls.PERIOD), env={"SPDLOG_LEVEL": "debug"}).start()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def topic_socket(self):
        """A subscribed topic socket: (socket, reader, connection id), once
        its subscription is answered."""
        sock, reader = open_socket(self.server.port, "/velk-api/ws")
        op, ready = reader.message()
        connection_id = json.loads(ready)["connectionId"]
        sock.sendall(text('{"action":"subscribe","topic":"quiet"}'))
        self.assertEqual(reader.message(), (0x1, b'{"topic":"quiet","type":"subscribed"}'))
        return sock, reader, connection_id

    def mqtt_client(self, client_id):
        """An MQTT client with keep-alive 0, connected: (socket, reader), once
        its CONNACK has come."""
        sock, reader = open_socket(self.server.port, "/mqtt", protocol="mqtt")
        connect = CONNECT_NO_KEEPALIVE[:-4] + client_id.encode()
        sock.sendall(binary(connect))
        self.assertEqual(reader.message(), (0x2, CONNACK))
        return sock, reader

    def lines(self, pattern, connection_id=None):
        """(connection id, seconds) of each matching line so far."""
        found = [pattern.search(l) for l in self.server.lines if l is not None]
        return [(m.group(1), float(m.group(2))) for m in found
                if m and (connection_id is None or m.group(1) == connection_id)]

    def test_a_silent_client_is_cut_within_twice_the_interval_and_a_live_one_kept(self):
        period = self.PERIOD
        silent_topic, _, silent_topic_id = self.topic_socket()
        silent_topic_since = time.monotonic()
        live_topic, live_topic_reader, live_topic_id = self.topic_socket()
        silent_mqtt, _ = self.mqtt_client("sil0")
        silent_mqtt_since = time.monotonic()
        live_mqtt, live_mqtt_reader = self.mqtt_client("liv0")
        pings = {}
        failures = []

        def answer_pings(name, sock, reader):
            # Answers each ping with its pong, and says nothing else.
            try:
                while pings.setdefault(name, 0) < PINGS_OF_A_LIVE_CLIENT:
                    op, payload = reader.message()
                    if op == 0x9:
                        sock.sendall(frame(0xA, payload))
                        pings[name] += 1
            except (OSError, EOFError) as e:
                failures.append(f"{name}: {e!r} after {pings.get(name)} pings")

        live = [threading.Thread(target=answer_pings, args=("topic socket", live_topic, live_topic_reader)),
                threading.Thread(target=answer_pings, args=("MQTT client", live_mqtt, live_mqtt_reader))]
        for t in live:
            t.start()

        # The silent ones: cut once, after one ping each, within twice the
        # interval by the server's count (and, loosely, by the test's).
        cut_topic = self.server.wait_for_lines(r"cutting WebSocket connection_id=" + re.escape(silent_topic_id),
                                               timeout=LIMIT)
        topic_lasted = time.monotonic() - silent_topic_since
        known_ids = {silent_topic_id, live_topic_id}
        self.server.wait_for_lines(CUT_LINE.pattern, count=2, timeout=LIMIT)
        mqtt_lasted = time.monotonic() - silent_mqtt_since
        cuts = self.lines(CUT_LINE)
        mqtt_cuts = [c for c in cuts if c[0] not in known_ids]
        self.assertEqual(len(mqtt_cuts), 1, cuts)
        silent_mqtt_id = mqtt_cuts[0][0]
        for name, connection_id, lasted in (("topic socket", silent_topic_id, topic_lasted),
                                            ("MQTT client", silent_mqtt_id, mqtt_lasted)):
            with self.subTest(f"silent {name}"):
                (_, quiet), = self.lines(CUT_LINE, connection_id)
                print(f"interval {period} s: silent {name} cut after {quiet:.1f} s of silence by the server's "
                      f"count, {lasted:.1f} s after its last word by the test's", file=sys.stderr)
                self.assertGreaterEqual(quiet, period, cut_topic)
                self.assertLessEqual(quiet, 2 * period + LATE / 4)
                self.assertGreaterEqual(lasted, period)
                self.assertLessEqual(lasted, 2 * period + LATE, f"cut {lasted:.1f} s after its last word")
                self.assertEqual(len(self.lines(PING_LINE, connection_id)), 1, "pinged once before the cut")

        for t in live:
            t.join(LIMIT)
        self.assertEqual(failures, [])
        self.assertEqual(pings, {"topic socket": PINGS_OF_A_LIVE_CLIENT, "MQTT client": PINGS_OF_A_LIVE_CLIENT})
        # Each ping of a live client came after an interval of silence (its
        # last word the pong before it), not two. The lines of the pings
        # the clients have had (one of each silent one) reach the test
        # after the pings may.
        self.server.wait_for_lines(PING_LINE.pattern, count=2 + 2 * PINGS_OF_A_LIVE_CLIENT, timeout=LIMIT)
        all_pings = self.lines(PING_LINE)
        live_mqtt_pings = [p for p in all_pings if p[0] not in known_ids | {silent_mqtt_id}]
        for name, its_pings in (("topic socket", self.lines(PING_LINE, live_topic_id)),
                                ("MQTT client", live_mqtt_pings)):
            with self.subTest(f"live {name}"):
                self.assertGreaterEqual(len(its_pings), PINGS_OF_A_LIVE_CLIENT)
                print(f"interval {period} s: live {name} pinged after " +
                      ", ".join(f"{quiet:.1f}" for _, quiet in its_pings) + " s of silence", file=sys.stderr)
                for _, quiet in its_pings:
                    self.assertGreaterEqual(quiet, period)
                    self.assertLessEqual(quiet, period * 9 / 8 + LATE)
        live_cut = [c for c in self.lines(CUT_LINE) if c[0] not in {silent_topic_id, silent_mqtt_id}]
        self.assertEqual(live_cut, [])
        for sock in (silent_topic, live_topic, silent_mqtt, live_mqtt):
            sock.close()


class PingRuleAtThree(PingRule, unittest.TestCase):
    PERIOD = 3


class PingRuleAtFive(PingRule, unittest.TestCase):
    PERIOD = 5


if __name__ == "__main__":
    unittest.main()
