"""What the suites on buckets named like velk's own paths share: the names,
the keys, the things that must outlive their calls and the checks that
velk's own endpoints still answer unsigned callers.

Every first path segment velk serves itself is a bucket name S3 takes, and
a signed call on it is S3's: "/velk-api" (the console, its endpoints, the
topic sockets), "/rezu-api" (the old reset), "/velk-http" (the HTTP routes),
"/mqtt" and "/favicon.ico" (a browser's icon request)."""
import http.client
import json
import urllib.parse

from harness import REGION
from wsclient import WebSocket

OWN_PREFIXES = ("velk-api", "rezu-api", "velk-http", "mqtt", "favicon.ico")

# Keys named after velk's own endpoints: under a bucket "velk-api" their
# path-style paths are those endpoints' paths.
OWN_KEYS = ("health", "reset", "trace", "resources", "unsupported", "ws", "iot/ws", "s3/object",
            "s3/notifications", "lambda/invocations", "events/deliveries", "resources/s3/buckets",
            "sqs/messages", "dynamodb/query")

CANARY_BUCKET = "canary-own-prefixes"
CANARY_QUEUE = "canary-own-prefixes"
CANARY_TABLE = "canary-own-prefixes"


def body_of(key):
    return f"object {key}".encode()


def plant_canaries(server):
    """A bucket with an object, a queue and a table that no call on the
    buckets under test may take away."""
    server.client("s3").create_bucket(Bucket=CANARY_BUCKET)
    server.client("s3").put_object(Bucket=CANARY_BUCKET, Key="kept", Body=b"kept")
    server.client("sqs").create_queue(QueueName=CANARY_QUEUE)
    server.client("dynamodb").create_table(
        TableName=CANARY_TABLE, AttributeDefinitions=[{"AttributeName": "id", "AttributeType": "S"}],
        KeySchema=[{"AttributeName": "id", "KeyType": "HASH"}], BillingMode="PAY_PER_REQUEST")


def assert_canaries(test, server):
    s3 = server.client("s3")
    test.assertIn(CANARY_BUCKET, [b["Name"] for b in s3.list_buckets()["Buckets"]])
    test.assertEqual(s3.get_object(Bucket=CANARY_BUCKET, Key="kept")["Body"].read(), b"kept")
    server.client("sqs").get_queue_url(QueueName=CANARY_QUEUE)
    test.assertEqual(server.client("dynamodb").describe_table(TableName=CANARY_TABLE)["Table"]["TableName"],
                     CANARY_TABLE)


def fetch(server, url):
    """GET of a URL the clients made (a presigned one), sent to the server
    with the URL's own Host, whatever name it gives: (status, body)."""
    parts = urllib.parse.urlsplit(url)
    target = parts.path + (f"?{parts.query}" if parts.query else "")
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
    try:
        conn.request("GET", target, headers={"Host": parts.netloc})
        answer = conn.getresponse()
        return answer.status, answer.read()
    finally:
        conn.close()


def assert_own_endpoints_answer(test, server):
    """velk's own surface answers unsigned callers as it always has."""
    status, headers, body = server.request("GET", "/velk-api/health")
    test.assertEqual(status, 200)
    test.assertIn("s3", json.loads(body)["services"])
    status, headers, body = server.request("GET", "/velk-api/")
    test.assertEqual(status, 200)
    test.assertTrue(headers["content-type"].startswith("text/html"))
    status, _, body = server.request("GET", "/velk-api/resources")
    test.assertEqual(status, 200)
    test.assertIn("services", json.loads(body))
    status, _, body = server.request("GET", "/velk-api/trace")
    test.assertEqual(status, 200)
    test.assertIn("entries", json.loads(body))
    status, _, _ = server.request("GET", "/velk-api/unsupported")
    test.assertEqual(status, 200)
    status, _, body = server.request("GET", "/velk-api/s3/notifications")
    test.assertEqual(status, 200)
    json.loads(body)
    # An unsigned PUT is no S3 call: the console's route refuses its method.
    status, headers, _ = server.request("PUT", "/velk-api")
    test.assertEqual((status, headers.get("allow")), (405, "GET, HEAD"))
    status, headers, _ = server.request("GET", "/velk-api/reset")
    test.assertEqual((status, headers.get("allow")), (405, "POST"))
    status, _, _ = server.request("GET", "/favicon.ico")
    test.assertEqual(status, 404)
    # No routes file: the HTTP routes answer that none matches.
    status, _, body = server.request("GET", "/velk-http/health")
    test.assertEqual((status, json.loads(body)), (404, {"message": "Not Found"}))
    # MQTT over WebSocket: CONNECT, CONNACK.
    ws = WebSocket(server.port, "/mqtt", {"Sec-WebSocket-Protocol": "mqtt"})
    try:
        client_id = b"own-prefixes"
        variable = b"\x00\x04MQTT\x04\x02\x00\x3c" + len(client_id).to_bytes(2, "big") + client_id
        ws.send_binary(bytes([0x10, len(variable)]) + variable)
        test.assertEqual(ws.recv_binary(), bytes.fromhex("20020000"))
    finally:
        ws.close()


def virtual_endpoint(server):
    return f"http://s3.localhost:{server.port}"


def proxy_of(server):
    return f"http://127.0.0.1:{server.port}"


__all__ = ["OWN_PREFIXES", "OWN_KEYS", "CANARY_BUCKET", "REGION", "body_of", "plant_canaries", "assert_canaries",
           "fetch", "assert_own_endpoints_answer", "virtual_endpoint", "proxy_of"]
