"""Listings of a full request trace (10,000 entries, megabytes of JSON) beside
AWS calls: however many clients read it at once, or ask and leave, the calls
keep their pace, and every listing is whole.

The server runs on two processors (as CI does) and the readers in a process
of their own. The bound on the calls' p99 is generous (ten times a quiet
run's, plus 200 ms), so that a busy machine does not fail it; a listing
written while holding the lock the calls append under puts them seconds
behind."""
import gc
import json
import os
import select
import subprocess
import sys
import time
import unittest

import h2client
import trace_readers
from harness import Server

HERE = os.path.dirname(os.path.abspath(__file__))
READERS = 200
CALLS = 100
FULL_RING = 10000


def two_processors():
    allowed = sorted(os.sched_getaffinity(0))
    return set(allowed[:2])


class TraceListings(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server()
        cpus = two_processors()
        cls.server.preexec_fn = lambda: os.sched_setaffinity(0, cpus)
        cls.server.start()
        trace_readers.fill_trace(cls.server.port, FULL_RING + 10)
        cls.sqs = cls.server.client("sqs", read_timeout=60)
        cls.sqs.list_queues()
        # A collection of the client's own objects in the middle of a
        # measurement would count as the server's time.
        gc.collect()
        gc.freeze()

    @classmethod
    def tearDownClass(cls):
        gc.unfreeze()
        cls.server.close()

    def listing(self):
        status, headers, body = self.server.request("GET", "/velk-api/trace")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "application/json")
        return json.loads(body)

    def timed_calls(self):
        """The seconds each of CALLS ListQueues calls in turn took, sorted."""
        took = []
        for _ in range(CALLS):
            start = time.monotonic()
            self.sqs.list_queues()
            took.append(time.monotonic() - start)
        return sorted(took)

    def p99(self):
        took = self.timed_calls()
        return took[int(len(took) * 0.99) - 1]

    def readers(self, *args):
        proc = subprocess.Popen([sys.executable, os.path.join(HERE, "trace_readers.py"), *args, str(self.server.port),
                                 str(READERS)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        # A failure bound only: the readers say when their requests are out.
        if not select.select([proc.stdout], [], [], 120)[0]:
            proc.stdin.close()
        ready = proc.stdout.readline().strip()
        if ready != "ready":
            proc.stdin.close()
            self.fail(f"{ready}\n{proc.stdout.read()}")
        return proc

    def assert_beside(self, quiet, loaded, what, margin=0.2, measure="p99"):
        self.assertLess(loaded, 10 * quiet + margin, f"ListQueues {measure} {loaded * 1000:.1f} ms {what}, "
                                                     f"p99 {quiet * 1000:.1f} ms on a quiet server")

    def test_the_full_ring_lists_whole_and_in_order(self):
        listing = self.listing()
        entries = listing["entries"]
        self.assertEqual(len(entries), FULL_RING)
        self.assertEqual(list(listing), ["dropped_entries", "entries", "max_recent_entries"])
        self.assertGreaterEqual(listing["dropped_entries"], 10)
        self.assertEqual(listing["max_recent_entries"], FULL_RING)
        self.assertEqual(len({e["request_id"] for e in entries}), FULL_RING)
        # The newest entry last: a call made after those listed is not
        # among them, and ends the next listing.
        self.server.request("POST", "/", headers={"X-Velk-Trace-Id": "newest"})
        self.assertNotIn("newest", [e["trace_id"] for e in entries])
        # The same bytes over HTTP/2, where the body goes out frame by frame.
        status, body = h2client.exchange(self.server.port, [(":method", "GET"), (":scheme", "http"),
                                                            (":authority", f"127.0.0.1:{self.server.port}"),
                                                            (":path", "/velk-api/trace")])
        self.assertEqual(status, 200)
        again = json.loads(body)
        self.assertEqual(len(again["entries"]), FULL_RING)
        self.assertEqual(again["entries"][-1]["trace_id"], "newest")
        self.assertEqual(again["entries"][0]["request_id"],
                         entries[again["dropped_entries"] - listing["dropped_entries"]]["request_id"])

    def test_calls_keep_their_pace_beside_200_clients_reading_the_full_ring(self):
        quiet = self.p99()
        readers = self.readers()
        loaded = self.p99()
        readers.stdin.close()
        # Each reader ends after the answer it is reading; a failure bound.
        if not select.select([readers.stdout], [], [], 120)[0]:
            self.fail("the readers did not end")
        done = readers.stdout.read().split()
        readers.wait()
        self.assertEqual(done[0], "done", done)
        listings, _, bad = map(int, done[1:])
        self.assertEqual(bad, 0, done)
        self.assertGreaterEqual(listings, READERS)
        self.assert_beside(quiet, loaded, f"beside {READERS} clients reading the trace")

    def test_listings_whose_clients_have_gone_hold_up_nothing(self):
        quiet = self.p99()
        readers = self.readers("--leave")
        readers.wait()
        # Work left behind by the clients that left delays the first calls
        # after them: the slowest call counts, with a wider margin.
        slowest = self.timed_calls()[-1]
        self.assert_beside(quiet, slowest, f"after {READERS} clients asked for the trace and left", margin=0.5,
                           measure="slowest")
        self.assertEqual(len(self.listing()["entries"]), FULL_RING)


if __name__ == "__main__":
    unittest.main()
