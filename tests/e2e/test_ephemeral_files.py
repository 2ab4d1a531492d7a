"""An ephemeral server keeps the files it needs (S3's object files, large
request bodies as they arrive) in a directory of its own under the
temporary directory: each of its directories made owner-only when the
first request that may need it comes, never at start, and all removed with
everything in them when the server stops, also when a second stop signal
ends it at once."""
import os
import signal
import socket
import stat
import tempfile
import time
import unittest

from harness import Server

KiB = 1024
MiB = 1024 * KiB


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


class EphemeralFilesTest(unittest.TestCase):
    def test_made_owner_only_at_the_first_file_and_removed_at_stop(self):
        with tempfile.TemporaryDirectory(prefix="velk-e2e-tmp-") as tmp:
            server = Server(env={"TMPDIR": tmp}).start()
            try:
                s3 = server.client("s3")
                s3.list_buckets()
                self.assertEqual(os.listdir(tmp), [], "nothing needed a file yet")

                # The first body a service may take as a file: the directory
                # such bodies arrive in appears, empty.
                s3.create_bucket(Bucket="files")
                s3.put_object(Bucket="files", Key="small", Body=b"kept in the row")
                [root] = os.listdir(tmp)
                root = os.path.join(tmp, root)
                spool = os.path.join(root, "spool")
                self.assertEqual((mode(root), mode(spool), os.listdir(spool)), (0o700, 0o700, []))
                self.assertFalse(os.path.exists(os.path.join(root, "s3")), "no object file yet")

                # An object too large for its row: S3's directories appear.
                medium = os.urandom(300 * KiB)
                s3.put_object(Bucket="files", Key="medium", Body=medium)
                for d in (os.path.join(root, "s3"), os.path.join(root, "s3", "objects")):
                    self.assertEqual(mode(d), 0o700, d)

                # A body too large to hold arrives in a file first, which
                # then becomes the object.
                large = os.urandom(9 * MiB)
                s3.put_object(Bucket="files", Key="large", Body=large)
                self.assertEqual(os.listdir(spool), [])

                for key, body in (("small", b"kept in the row"), ("medium", medium), ("large", large)):
                    got = s3.get_object(Bucket="files", Key=key)["Body"].read()
                    self.assertTrue(got == body, key)
            finally:
                self.assertEqual(server.stop(), 0)
                server.close()
            self.assertEqual(os.listdir(tmp), [], "the server's directory goes with it")

    def test_a_second_stop_signal_during_an_upload_leaves_nothing(self):
        with tempfile.TemporaryDirectory(prefix="velk-e2e-tmp-") as tmp:
            server = Server(env={"TMPDIR": tmp}).start()
            upload = None
            try:
                server.client("s3").create_bucket(Bucket="files")
                # A body large enough to arrive in a file, of which only the
                # first part is ever sent: its file is open when the signals come.
                size = 64 * MiB
                upload = socket.create_connection(("127.0.0.1", server.port))
                upload.sendall((f"PUT /files/large HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\n"
                                "Authorization: AWS4-HMAC-SHA256 Credential=test/20260101/us-east-1/s3/aws4_request, "
                                "SignedHeaders=host, Signature=0\r\nx-amz-content-sha256: UNSIGNED-PAYLOAD\r\n"
                                f"Content-Length: {size}\r\n\r\n").encode() + os.urandom(2 * MiB))
                def spooled():
                    spools = [os.path.join(tmp, root, "spool") for root in os.listdir(tmp)]
                    return [f for spool in spools if os.path.isdir(spool) for f in os.listdir(spool)]
                deadline = time.monotonic() + 60
                while not spooled():
                    self.assertLess(time.monotonic(), deadline, "the body never reached its file")
                    time.sleep(0.05)
                mark = server.lines_printed()
                server.proc.send_signal(signal.SIGINT)
                server.wait_for_lines("signal received", since=mark)
                server.proc.send_signal(signal.SIGINT)
                self.assertEqual(server.proc.wait(60), 128 + signal.SIGINT, server.output()[-3000:])
                self.assertIn("second stop signal", server.output())
            finally:
                if upload:
                    upload.close()
                server.close()
            self.assertEqual(os.listdir(tmp), [], "the server's directory goes with it")


if __name__ == "__main__":
    unittest.main()
