"""Which web pages reach the AWS API: a page of another site (its Origin
names it, whatever Host it came under) is refused 403 AccessDenied in the
service's own error form before anything is read or changed; a program
(no Origin) is served under any host name, a page served from this machine
is served, and S3 answers by its bucket CORS rules. The console's object
path /s3/{bucket}/{key} takes the console's Host and Origin guard."""
import json
import unittest

from botocore.exceptions import ClientError

from harness import ServerTestCase, raw_request

FOREIGN = "http://rebind.attacker.example"
MESSAGE = "velk answers web pages of loopback origins only"


class WebOriginsTest(ServerTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        sm = cls.server.client("secretsmanager")
        sm.create_secret(Name="db", SecretString="hunter2-secret-value")
        cls.server.client("sqs").create_queue(QueueName="present")
        s3 = cls.server.client("s3")
        s3.create_bucket(Bucket="pics")
        s3.put_object(Bucket="pics", Key="a.txt", Body=b"object body")

    def client(self, service, headers):
        """A boto3 client that sends `headers` with every call (as a page's
        fetch would carry its Origin and the Host it was served under)."""
        c = self.server.client(service)

        def add(request, **_):
            for k, v in headers.items():
                if k in request.headers:
                    del request.headers[k]
                request.headers[k] = v
        c.meta.events.register("before-send", add)
        return c

    def refused(self, call):
        with self.assertRaises(ClientError) as e:
            call()
        err = e.exception.response
        self.assertEqual(err["ResponseMetadata"]["HTTPStatusCode"], 403)
        self.assertEqual(err["Error"]["Code"], "AccessDenied")
        self.assertIn(MESSAGE, err["Error"]["Message"])

    def test_a_foreign_page_is_refused_in_each_protocol(self):
        port = self.server.port
        for headers in ({"Origin": FOREIGN, "Host": f"rebind.attacker.example:{port}"}, {"Origin": FOREIGN},
                        {"Origin": "null"}, {"Origin": f"http://velk:{port}", "Host": f"velk:{port}"}):
            with self.subTest(headers=headers):
                # JSON (Secrets Manager, SQS), query (SNS, IAM) and REST-JSON (Lambda).
                self.refused(lambda: self.client("secretsmanager", headers).get_secret_value(SecretId="db"))
                self.refused(lambda: self.client("sqs", headers).list_queues())
                self.refused(lambda: self.client("sns", headers).list_topics())
                self.refused(lambda: self.client("iam", headers).list_roles())
                self.refused(lambda: self.client("lambda", headers).list_functions())
        # Nothing was changed either.
        self.refused(lambda: self.client("sqs", {"Origin": FOREIGN}).create_queue(QueueName="planted"))
        self.assertEqual([u.rsplit("/", 1)[1] for u in self.server.client("sqs").list_queues()["QueueUrls"]],
                         ["present"])
        # The raw answer is the service's own JSON error.
        status, _, body = self.server.request(
            "POST", "/", {"Origin": FOREIGN, "X-Amz-Target": "secretsmanager.GetSecretValue",
                          "Content-Type": "application/x-amz-json-1.1",
                          "Authorization": "AWS4-HMAC-SHA256 Credential=test/20260101/us-east-1/secretsmanager/"
                                           "aws4_request, SignedHeaders=host, Signature=0"},
            body=b'{"SecretId":"db"}')
        self.assertEqual(status, 403)
        self.assertNotIn(b"hunter2", body)
        self.assertEqual(json.loads(body)["__type"], "AccessDenied")
        # A loopback Origin beside a foreign one does not let the page in.
        payload = b'{"SecretId":"db"}'
        head = ("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://localhost:3000\r\n"
                f"Origin: {FOREIGN}\r\nX-Amz-Target: secretsmanager.GetSecretValue\r\n"
                "Content-Type: application/x-amz-json-1.1\r\n"
                "Authorization: AWS4-HMAC-SHA256 Credential=test/20260101/us-east-1/secretsmanager/aws4_request, "
                f"SignedHeaders=host, Signature=0\r\nContent-Length: {len(payload)}\r\nConnection: close\r\n\r\n")
        status, _, body = raw_request(self.server.port, head.encode(), payload)
        self.assertEqual(status, 403, body)
        self.assertNotIn(b"hunter2", body)

    def test_programs_and_loopback_pages_are_served(self):
        port = self.server.port
        for headers in ({}, {"Host": f"rebind.attacker.example:{port}"}, {"Host": f"velk:{port}"},
                        {"Host": f"192.168.1.20:{port}"}, {"Origin": "http://localhost:3000"},
                        {"Origin": f"http://127.0.0.1:{port}", "Host": f"127.0.0.1:{port}"},
                        {"Origin": "http://[::1]:8080"}):
            with self.subTest(headers=headers):
                got = self.client("secretsmanager", headers).get_secret_value(SecretId="db")
                self.assertEqual(got["SecretString"], "hunter2-secret-value")
                urls = self.client("sqs", headers).list_queues()["QueueUrls"]
                self.assertIn("present", [u.rsplit("/", 1)[1] for u in urls])

    def test_s3_is_left_to_its_own_rules(self):
        # The Origin guard leaves S3 alone: a page of any site reaches S3 as
        # before.
        for origin in (FOREIGN, "https://app.example"):
            with self.subTest(origin=origin):
                got = self.client("s3", {"Origin": origin}).get_object(Bucket="pics", Key="a.txt")
                self.assertEqual(got["Body"].read(), b"object body")

    def test_console_object_path_takes_the_console_guard(self):
        port = self.server.port
        for headers in ({"Host": f"rebind.attacker.example:{port}", "Origin": f"{FOREIGN}:{port}"},
                        {"Host": f"rebind.attacker.example:{port}"}, {"Origin": FOREIGN},
                        {"Origin": "http://localhost:3000"}):
            with self.subTest(headers=headers):
                status, _, body = self.server.request("GET", "/s3/pics/a.txt", headers)
                self.assertEqual(status, 403, body)
                self.assertNotIn(b"object body", body)
                # The console's JSON endpoints answer the same.
                status, _, _ = self.server.request("GET", "/velk-api/resources/s3/objects", headers)
                self.assertEqual(status, 403)
        for headers in ({}, {"Host": f"localhost:{port}"},
                        {"Host": f"127.0.0.1:{port}", "Origin": f"http://127.0.0.1:{port}"}):
            with self.subTest(headers=headers):
                status, _, body = self.server.request("GET", "/s3/pics/a.txt", headers)
                self.assertEqual((status, body), (200, b"object body"))


if __name__ == "__main__":
    unittest.main()
