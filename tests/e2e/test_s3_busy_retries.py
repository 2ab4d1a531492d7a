"""Reads beside writes of the same S3 keys: a read answered on the thread
that read the request gives way when a writer holds the database, and runs
again where it may wait. Every answer is the object or NoSuchKey, and the
log warns of no failure for a call that was answered (what was retried is
not a failure)."""
import http.client
import re
import threading
import unittest

from harness import Server

KEYS = 50
ROUNDS = 40  # each thread goes over every key this many times
FAILURE_LINE = re.compile(r"s3 request failed")
# The service is named by the credential scope; the signature is not checked.
HEADERS = {"Authorization": "AWS4-HMAC-SHA256 Credential=test/20260101/us-east-1/s3/aws4_request, "
                            "SignedHeaders=host;x-amz-date, Signature=0",
           "X-Amz-Date": "20260101T000000Z", "X-Amz-Content-Sha256": "UNSIGNED-PAYLOAD"}


class BusyRetries(unittest.TestCase):
    def test_reads_beside_writes_of_the_same_keys_log_no_failure(self):
        # In memory, reads and writes share the database's one lock, so the
        # reads meet the writers' transactions.
        with Server() as server:
            self.check(server)

    def check(self, server):
        server.client("s3").create_bucket(Bucket="busy")
        answers, lock = [], threading.Lock()

        def run(method, body):
            # One keep-alive connection a thread: calls as fast as they are
            # answered, so that the readers meet the writers often.
            conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=60)
            got = []
            for _ in range(ROUNDS):
                for k in range(KEYS):
                    conn.request(method, f"/busy/k{k}", body=body, headers=HEADERS)
                    r = conn.getresponse()
                    data = r.read()
                    got.append(r.status if r.status != 404 else (404, b"NoSuchKey" in data))
            conn.close()
            with lock:
                answers.extend(got)

        threads = [threading.Thread(target=run, args=("PUT", b"v" * 512)) for _ in range(3)]
        threads += [threading.Thread(target=run, args=("GET", None)) for _ in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(len(answers), 6 * ROUNDS * KEYS)
        odd = [a for a in answers if a not in (200, (404, True))]
        self.assertEqual(odd, [], "answers other than the object or NoSuchKey")
        # Stopped, the server has printed all it will.
        server.stop()
        warned = [line for line in server.output().splitlines() if FAILURE_LINE.search(line)]
        self.assertEqual(len(warned), 0, f"failures logged for calls that were all answered: {warned[:3]}")


if __name__ == "__main__":
    unittest.main()
