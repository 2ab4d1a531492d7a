"""A seeded, bounded fuzz of the front: heads cut at any byte and ended by
the client's close of its sending side, a close, a reset or silence until the
server's timeout; framing fields, refused and not; chunk lines, trailers and
cut bodies; pipelined requests; HTTP/2 prefaces, frames and bodies against
their content-length. Against S3, SQS and an HTTP route. The server must
end every exchange (answer it or close it), serve a health check between the
cases, and never exit or print a sanitizer report.

Every case is made from the seed and its number alone, so one case can be
replayed by itself:

    VELK_FUZZ_SEED=<seed> VELK_FUZZ_CASE=<n> python3 run.py unittest test_front_fuzz

VELK_FUZZ_CASES sets how many cases run (the suite runs the default).

Beside them, VELK_FUZZ_WS_CASES WebSocket cases ("ws<k>"): a handshake on a
topic socket or "/mqtt" with frames behind it in the same write (text and
binary messages, fragments, pings, closes, broken frames and, on "/mqtt",
MQTT packets). Across the run their answers must reach the close codes 1002,
1007 and 1009 and each MQTT acknowledgement.
Beside the fuzz, the three cut heads that once made the server read freed
memory, each against S3, SQS and a route."""
import base64
import json
import os
import random
import selectors
import socket
import struct
import tempfile
import threading
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

from h2frames import PREFACE, frame, plain_field
from harness import Server, read_answer

SEED = int(os.environ.get("VELK_FUZZ_SEED", "20240599"))
CASES = int(os.environ.get("VELK_FUZZ_CASES", "3000"))
WS_CASES = int(os.environ.get("VELK_FUZZ_WS_CASES", "600"))
ONLY = os.environ.get("VELK_FUZZ_CASE")
WORKERS = 4
# Cases between health checks.
BATCH = 250
# The server's header and idle timeouts: short, so that a silent client is
# closed soon. Nothing here waits for them to pass by the clock: a silent
# case waits for the server to end its connection.
HEADER_TIMEOUT = "1"
IDLE_TIMEOUT = "3"
# How long an exchange may take before it counts as a hang: far beyond any
# timeout the server applies (its linger after a refusal included).
HANG = 90

SETUP = r'''
velk.lambda.function_("echo", {handler = function(event)
  return {statusCode = 200, headers = {["content-type"] = "text/plain"}, body = event.body or ""}
end})
'''
ROUTES = {"routes": [{"method": "ANY", "path": "/{rest+}", "function": "echo"}]}


def signed(service):
    return (f"Authorization: AWS4-HMAC-SHA256 Credential=test/20240101/us-east-1/{service}/aws4_request, "
            f"SignedHeaders=host, Signature=x").encode()


# Each target: a request line and the fields that route it.
def target_s3(r, n):
    return (b"PUT /fuzz/k%d HTTP/1.1" % n,
            [b"Host: 127.0.0.1", signed("s3"), b"x-amz-content-sha256: UNSIGNED-PAYLOAD"])


def target_sqs(r, n):
    op = r.choice([b"ListQueues", b"SendMessage", b"CreateQueue"])
    return (b"POST / HTTP/1.1",
            [b"Host: 127.0.0.1", signed("sqs"), b"X-Amz-Target: AmazonSQS." + op,
             b"Content-Type: application/x-amz-json-1.0"])


def target_route(r, n):
    return (r.choice([b"POST", b"PUT", b"GET"]) + b" /velk-http/fuzz/%d HTTP/1.1" % n,
            [b"Host: 127.0.0.1", b"Content-Type: text/plain"])


TARGETS = {"S3": target_s3, "SQS": target_sqs, "route": target_route}

# Framing fields: the refused (contradicting, malformed, codings velk does
# not decode) and the plain.
FRAMINGS = [
    [b"Content-Length: %d"],
    [b"Transfer-Encoding: chunked"],
    [b"Content-Length: %d", b"Content-Length: %d"],
    [b"Content-Length: 1", b"Content-Length: 2"],
    [b"Content-Length: %d, %d"],
    [b"Content-Length: 5, 6"],
    [b"Content-Length: 12a"],
    [b"Content-Length: -1"],
    [b"Content-Length: "],
    [b"Content-Length: 99999999999999999999999"],
    [b"Content-Length: %d" % (1 << 40)],
    [b"Transfer-Encoding: chunked", b"Transfer-Encoding: chunked"],
    [b"Transfer-Encoding: chunked", b"Transfer-Encoding: gzip"],
    [b"Transfer-Encoding: chunked", b"Content-Length: %d"],
    [b"Content-Length: %d", b"Transfer-Encoding: chunked"],
    [b"Content-Length: %d", b"Transfer-Encoding: gzip"],
    [b"Transfer-Encoding: gzip, chunked", b"Content-Length: %d"],
    [b"Transfer-Encoding: gzip"],
    [b"Transfer-Encoding: identity"],
    [b"Transfer-Encoding: xchunked"],
    [b"Transfer-Encoding: chunked, gzip"],
    [b"Transfer-Encoding: chunked;q=1"],
    [b"Transfer-Encoding: chunked, chunked"],
    [b"Transfer-Encoding: gzip, chunked"],
    [b"Transfer-Encoding: gzip", b"Transfer-Encoding: chunked"],
    [],
]


def extra_field(r):
    return r.choice([
        lambda: b"Expect: 100-continue",
        lambda: b"Connection: " + r.choice([b"close", b"keep-alive", b"upgrade"]),
        lambda: b"Upgrade: websocket",
        lambda: b"Origin: http://elsewhere.example",
        lambda: b"x-amz-meta-f: " + b"m" * r.randrange(0, 64),
        lambda: b"X-Long: " + b"l" * r.randrange(1000, 20000),
        lambda: b"no colon here",
        lambda: b"Bad Name: v",
        lambda: b"X-Ctl: a\x01b",
        lambda: b": empty name",
        lambda: b" folded continuation",
        lambda: b"Host: second.example",
        lambda: b"Content-Encoding: gzip",
    ])()


def fill(line, r, body_length):
    count = line.count(b"%d")
    values = tuple(r.choice([body_length, body_length + 1, 0, 3]) for _ in range(count))
    return line % values if count else line


def make_head(r, n, body_length, framing=None):
    """A request head (with its empty line) for a target, its fields in an
    order of the seed's choosing, and where its field lines start."""
    name = r.choice(list(TARGETS))
    request_line, routing = TARGETS[name](r, n)
    framing = r.choice(FRAMINGS) if framing is None else framing
    fields = routing + [fill(f, r, body_length) for f in framing]
    fields += [extra_field(r) for _ in range(r.choice([0, 0, 1, 2, 3]))]
    # Framing fields before the routing ones most of the time: the parser
    # stops at a refused one, and the rest of the head is read after it.
    if r.random() < 0.5:
        fields = [f for f in fields if f not in routing] + routing
    else:
        r.shuffle(fields)
    head = request_line + b"\r\n"
    starts = []
    for f in fields:
        starts.append(len(head))
        head += f + b"\r\n"
    starts.append(len(head))
    return name, head + b"\r\n", starts


def chunk_lines(r, body):
    """A chunked body, well formed or not, with or without its last chunk
    and trailers."""
    out = b""
    pieces = [body[i:i + 7] for i in range(0, len(body), 7)] or [b""]
    for piece in pieces:
        size = r.choice([b"%x" % len(piece)] * 6 + [b"%X" % len(piece), b"zz", b"", b"ffffffffffffffffff",
                                                    b"%x" % (len(piece) + 3), b" %x" % len(piece)])
        ext = r.choice([b""] * 6 + [b";a=b", b"; x", b";" + b"e" * r.randrange(1, 3000), b";\x01"])
        out += size + ext + r.choice([b"\r\n"] * 8 + [b"\n", b"\r"]) + piece + r.choice([b"\r\n"] * 8 + [b"", b"xx"])
    if r.random() < 0.8:
        out += b"0" + r.choice([b"", b";last"]) + b"\r\n" + trailers(r) + b"\r\n"
    return out


def trailers(r):
    lines = []
    for _ in range(r.choice([0, 0, 1, 2, 4])):
        lines.append(r.choice([
            b"Content-Length: 5", b"Transfer-Encoding: chunked", b"Host: trailer.example", signed("s3"),
            b"X-Amz-Target: AmazonSQS.CreateQueue", b"X-Amz-Target: DynamoDB_20120810.ListTables",
            b"Connection: close", b"Expect: 100-continue", b"Upgrade: h2c", b"Origin: http://evil.example",
            b"Sec-Fetch-Site: cross-site", b"x-amz-meta-t: v", b"Content-Type: application/x-evil",
            b"malformed trailer", b"X-T: " + b"v" * r.choice([10, 65533, 65534, 70000]), b"X-Bad: \x00",
        ]))
    return b"".join(l + b"\r\n" for l in lines)


def http1_request(r, n, whole=True):
    body = bytes(r.choice(b"abcxyz{}\"") for _ in range(r.choice([0, 1, 5, 40, 300])))
    name, head, starts = make_head(r, n, len(body))
    chunked = b"transfer-encoding: chunked" in head.lower() and b"gzip" not in head.lower()
    data = head + (chunk_lines(r, body) if chunked else body)
    return name, head, starts, data


def cut_point(r, length, starts=()):
    """Anywhere, or right at or beside a line's start (where a field is whole
    and the parser has judged it)."""
    if starts and r.random() < 0.5:
        at = r.choice(list(starts)) + r.choice([0, 0, 0, -1, 1, -2])
    else:
        at = r.randrange(0, length + 1)
    return max(0, min(length, at))


def mutate(r, data):
    if not data or r.random() > 0.15:
        return data
    b = bytearray(data)
    for _ in range(r.randrange(1, 4)):
        b[r.randrange(len(b))] = r.choice(b"\x00\r\n:; \t\x7fa0")
    return bytes(b)


# HTTP/2 pieces.
def h2_settings(r):
    payload = b""
    for _ in range(r.choice([0, 0, 1, 2])):
        payload += struct.pack(">HI", r.choice([1, 2, 3, 4, 5, 6, 9, 0x77]),
                               r.choice([0, 1, 100, 16384, 65535, 1 << 24, (1 << 31) - 1, (1 << 32) - 1]))
    return frame(0x4, 0, 0, payload)


def h2_headers(r, target, length_field, end_stream, sid):
    path, extra = {
        "S3": (b"/fuzz/h2-%d" % sid, [(b"authorization", signed("s3")[len(b"Authorization: "):]),
                                      (b"x-amz-content-sha256", b"UNSIGNED-PAYLOAD")]),
        "SQS": (b"/", [(b"authorization", signed("sqs")[len(b"Authorization: "):]),
                       (b"x-amz-target", b"AmazonSQS.ListQueues"),
                       (b"content-type", b"application/x-amz-json-1.0")]),
        "route": (b"/velk-http/h2/%d" % sid, [(b"content-type", b"text/plain")]),
    }[target]
    fields = [(b":method", r.choice([b"PUT", b"POST", b"GET"])), (b":scheme", b"http"), (b":path", path),
              (b":authority", b"127.0.0.1")] + extra
    if length_field is not None:
        fields.append((b"content-length", length_field))
    if r.random() < 0.1:
        fields.append(r.choice([(b"transfer-encoding", b"chunked"), (b"connection", b"close"), (b"Upper", b"x"),
                                (b"te", b"gzip"), (b"x-long", b"l" * 20000)]))
    if r.random() < 0.05:
        r.shuffle(fields)
    block = b"".join(plain_field(n, v) for n, v in fields)
    flags = 0x4 | (0x1 if end_stream else 0)
    if len(block) > 16384 or r.random() < 0.1:
        # The block in a HEADERS and a CONTINUATION.
        at = r.randrange(0, len(block) + 1) if len(block) <= 16384 else 16000
        return frame(0x1, flags & 0x1, sid, block[:at]) + frame(0x9, 0x4, sid, block[at:])
    return frame(0x1, flags, sid, block)


def h2_case(r, n):
    out = PREFACE if r.random() < 0.95 else r.choice([PREFACE[:-1] + b"X", b"PRI * HTTP/2.0\r\n\r\n"])
    out += h2_settings(r)
    sid = 1
    for _ in range(r.choice([1, 1, 1, 2, 3])):
        target = r.choice(list(TARGETS))
        size = r.choice([0, 1, 10, 100, 5000])
        sent = r.choice([size, size, size - 1, size + 1, 0, size * 2])
        sent = max(0, sent)
        declared = r.choice([b"%d" % size] * 4 + [None, b"abc", b"-1", b"%d, %d" % (size, size + 1)])
        no_body = sent == 0 and r.random() < 0.5
        out += h2_headers(r, target, declared, no_body, sid)
        if not no_body:
            data = b"d" * sent
            pieces = [data[i:i + 4000] for i in range(0, len(data), 4000)] or [b""]
            for i, piece in enumerate(pieces):
                last = i == len(pieces) - 1
                end = last and r.random() < 0.85
                if r.random() < 0.1:
                    # Padded.
                    pad = r.randrange(0, 20)
                    out += frame(0x0, 0x8 | (0x1 if end else 0), sid, bytes([pad]) + piece + b"\0" * pad)
                else:
                    out += frame(0x0, 0x1 if end else 0, sid, piece)
            if r.random() < 0.1:
                # Trailers.
                out += frame(0x1, 0x5, sid, plain_field(b"x-trailer", b"t") + plain_field(b"content-length", b"9"))
        sid += 2
    for _ in range(r.choice([0, 0, 1, 2])):
        out += r.choice([
            frame(0x6, 0, 0, b"12345678"),  # PING
            frame(0x8, 0, r.choice([0, 1, 3]), struct.pack(">I", r.choice([0, 1, (1 << 31) - 1]))),
            frame(0x3, 0, r.choice([1, 3, 5]), struct.pack(">I", r.choice([0, 2, 8]))),
            frame(0x2, 0, r.choice([1, 3]), b"\x00\x00\x00\x01\x10"),
            frame(0x9, 0x4, r.choice([1, 7]), b"\x82"),
            frame(0x0, 0x1, r.choice([0, 9]), b"stray"),
            frame(0x77, 0, 1, b"unknown"),
            frame(0x7, 0, 0, struct.pack(">II", 0, 0)),
            frame(0x4, 0, 0, b"\x00\x01"),
            ((1 << 24) - 1).to_bytes(3, "big") + b"\x00\x00\x00\x00\x00\x01",
        ])
    return out


ENDINGS = ("eof", "close", "reset", "silence")


# WebSocket pieces.
def ws_frame(r, op, payload, fin=True, rsv=0, mask=True, length=None):
    n = len(payload) if length is None else length
    first = (0x80 if fin else 0) | (rsv << 4) | op
    m = 0x80 if mask else 0
    if n < 126:
        head = struct.pack("!BB", first, m | n)
    elif n < 65536:
        head = struct.pack("!BBH", first, m | 126, n)
    else:
        head = struct.pack("!BBQ", first, m | 127, n)
    if not mask:
        return head + payload
    key = bytes(r.getrandbits(8) for _ in range(4))
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def mqtt_packet(r):
    topic = r.choice([b"a", b"a/b", b"#", b"+/x", b""])
    packet_id = struct.pack("!H", r.randrange(0, 3))
    kind = r.choice(["publish0", "publish1", "subscribe", "unsubscribe", "ping", "disconnect", "connect", "junk"])
    if kind == "publish0":
        body = struct.pack("!H", len(topic)) + topic + b"p" * r.randrange(0, 20)
        return bytes([0x30, len(body)]) + body
    if kind == "publish1":
        body = struct.pack("!H", len(topic)) + topic + packet_id + b"q"
        return bytes([0x32, len(body)]) + body
    if kind == "subscribe":
        body = packet_id + struct.pack("!H", len(topic)) + topic + bytes([r.choice([0, 1, 2, 3])])
        return bytes([0x82, len(body)]) + body
    if kind == "unsubscribe":
        body = packet_id + struct.pack("!H", len(topic)) + topic
        return bytes([0xA2, len(body)]) + body
    if kind == "ping":
        return b"\xc0\x00"
    if kind == "disconnect":
        return b"\xe0\x00"
    if kind == "connect":
        return MQTT_CONNECT
    return bytes(r.getrandbits(8) for _ in range(r.randrange(1, 6)))


MQTT_CONNECT = bytes.fromhex("101000044d5154540402003c0004667a7a7a")


def ws_frames(r, mqtt):
    """A few frames of a client, sound or not."""
    out = []
    for _ in range(r.randrange(1, 7)):
        kind = r.choices(["data", "fragments", "ping", "close", "bad utf-8", "reserved bits", "unmasked",
                          "bad opcode", "long control", "too big", "cut"], [30, 8, 6, 4, 5, 4, 4, 4, 3, 4, 4])[0]
        if kind == "data":
            if mqtt:
                payload = b"".join(mqtt_packet(r) for _ in range(r.randrange(1, 4)))
                op = 0x2 if r.random() < 0.95 else 0x1
            else:
                payload = r.choice([b'{"action":"subscribe","topic":"f/+"}', b'{"action":"unsubscribe","topic":"f"}',
                                    b"x", b"[1]", b'{"action":"subscribe","topic":"a/#/b"}'])
                op = 0x1 if r.random() < 0.9 else 0x2
            out.append(ws_frame(r, op, payload))
        elif kind == "fragments":
            payload = b"".join(mqtt_packet(r) for _ in range(2)) if mqtt else b'{"action":"subscribe","topic":"g"}'
            at = r.randrange(0, len(payload) + 1)
            out.append(ws_frame(r, 0x2 if mqtt else 0x1, payload[:at], fin=False))
            if r.random() < 0.3:
                out.append(ws_frame(r, 0x9, b"mid"))
            out.append(ws_frame(r, 0x0, payload[at:]))
        elif kind == "ping":
            out.append(ws_frame(r, r.choice([0x9, 0xA]), b"p" * r.randrange(0, 10)))
        elif kind == "close":
            code = r.choice([1000, 1001, 1005, 999, 2999, 4000, 5000, 65535])
            out.append(ws_frame(r, 0x8, struct.pack("!H", code) + r.choice([b"", b"bye", b"\xff"])))
        elif kind == "bad utf-8":
            out.append(ws_frame(r, 0x1, r.choice([b"\xff", b"ok\xc3", b"\xed\xa0\x80"])))
        elif kind == "reserved bits":
            out.append(ws_frame(r, 0x1, b"x", rsv=r.choice([1, 2, 4])))
        elif kind == "unmasked":
            out.append(ws_frame(r, 0x1, b"x", mask=False))
        elif kind == "bad opcode":
            out.append(ws_frame(r, r.choice([0x3, 0x7, 0xB, 0xF]), b"x"))
        elif kind == "long control":
            out.append(ws_frame(r, 0x9, b"c" * 126))
        elif kind == "too big":
            # A header announcing more than a message may hold; no body follows.
            out.append(ws_frame(r, 0x2 if mqtt else 0x1, b"", length=r.choice([(1 << 20) + 1, 17 << 20, 1 << 40])))
        else:
            f = ws_frame(r, 0x1, b'{"action":"subscribe","topic":"cut"}')
            out.append(f[:r.randrange(1, len(f))])
            break
    return b"".join(out)


def ws_case(k):
    """WebSocket case `k`: a handshake and frames in one write."""
    r = random.Random(f"{SEED}:ws:{k}")
    mqtt = r.random() < 0.5
    path = b"/mqtt" if mqtt else r.choice([b"/velk-api/ws", b"/velk-api/iot/ws"])
    key = base64.b64encode(bytes(r.getrandbits(8) for _ in range(16)))
    head = (b"GET " + path + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
            b"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " + key + b"\r\n" +
            (b"Sec-WebSocket-Protocol: mqtt\r\n" if mqtt else b"") + b"\r\n")
    frames = b""
    if mqtt and r.random() < 0.85:
        frames = ws_frame(r, 0x2, MQTT_CONNECT + (mqtt_packet(r) if r.random() < 0.3 else b""))
    frames += ws_frames(r, mqtt)
    return (f"websocket ({path.decode()}), {len(frames)} bytes of frames", head + frames,
            r.choice(["eof", "eof", "eof", "close", "reset"]))


# What the WebSocket cases must reach between them: close codes and MQTT
# acknowledgements (by packet type).
WS_CLOSE_CODES = {1002, 1007, 1009}
MQTT_ACKS = {0x20: "CONNACK", 0x40: "PUBACK", 0x90: "SUBACK", 0xB0: "UNSUBACK", 0xD0: "PINGRESP"}


def ws_answers(data):
    """(close codes, MQTT packet types) in what the server wrote after its 101."""
    codes, acks = set(), set()
    if not data.startswith(b"HTTP/1.1 101 ") or b"\r\n\r\n" not in data:
        return codes, acks
    rest = data.split(b"\r\n\r\n", 1)[1]
    stream = b""
    while len(rest) >= 2:
        op, n, at = rest[0] & 0x0F, rest[1] & 0x7F, 2
        if n == 126:
            n, at = struct.unpack("!H", rest[2:4])[0], 4
        elif n == 127:
            n, at = struct.unpack("!Q", rest[2:10])[0], 10
        payload, rest = rest[at:at + n], rest[at + n:]
        if op == 0x8 and len(payload) >= 2:
            codes.add(struct.unpack("!H", payload[:2])[0])
        elif op == 0x2:
            stream += payload
    while len(stream) >= 2:
        length, shift, at = 0, 0, 1
        while at < len(stream):
            length |= (stream[at] & 0x7F) << shift
            shift += 7
            at += 1
            if not stream[at - 1] & 0x80:
                break
        acks.add(stream[0] & 0xF0)
        stream = stream[at + length:]
    return codes, acks


def make_case(n):
    """Case `n` of the seed: (what it is, its bytes, how the client ends)."""
    if isinstance(n, str):
        return ws_case(int(n[2:]))
    r = random.Random(f"{SEED}:{n}")
    kind = r.choices(["cut head", "cut body", "trailers", "pipelined", "http2"], [30, 20, 15, 15, 20])[0]
    if kind == "cut head":
        name, head, starts, data = http1_request(r, n)
        cut = cut_point(r, len(head), starts)
        return f"{kind} ({name}) at byte {cut} of {len(head)}", mutate(r, data[:cut]), r.choice(ENDINGS)
    if kind == "cut body":
        name, head, starts, data = http1_request(r, n)
        cut = cut_point(r, len(data) - len(head)) + len(head)
        return f"{kind} ({name}) at byte {cut} of {len(data)}", data[:cut], r.choice(ENDINGS)
    if kind == "trailers":
        body = b"t" * r.choice([0, 3, 50])
        name = r.choice(list(TARGETS))
        request_line, routing = TARGETS[name](r, n)
        head = request_line + b"\r\n" + b"".join(f + b"\r\n" for f in routing) + b"Transfer-Encoding: chunked\r\n\r\n"
        data = head + (b"%x\r\n" % len(body) + body + b"\r\n" if body else b"") + b"0\r\n" + trailers(r) + b"\r\n"
        if r.random() < 0.4:
            data = data[:cut_point(r, len(data) - len(head)) + len(head)]
        return f"{kind} ({name}), {len(data)} bytes", mutate(r, data), r.choice(["eof", "eof", "reset", "silence"])
    if kind == "pipelined":
        parts, names = [], []
        for i in range(r.choice([2, 3, 4])):
            name, head, starts, data = http1_request(r, n * 10 + i)
            parts.append(data)
            names.append(name)
        data = b"".join(parts)
        if r.random() < 0.5:
            data = data[:cut_point(r, len(data))]
        return f"{kind} ({', '.join(names)}), {len(data)} bytes", data, r.choice(["eof", "eof", "reset", "silence"])
    data = h2_case(r, n)
    if r.random() < 0.6:
        data = data[:cut_point(r, len(data))]
    return f"{kind}, {len(data)} bytes", mutate(r, data), r.choice(ENDINGS)


class Reaper:
    """Waits, on one thread, for the server to end the connections of
    silent cases; one it leaves open past HANG seconds is a hang."""

    def __init__(self):
        self.sel = selectors.DefaultSelector()
        self.lock = threading.Lock()
        self.waiting = {}
        self.hung = []
        self.stopped = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def add(self, sock, n):
        sock.setblocking(False)
        with self.lock:
            self.waiting[sock] = (n, time.monotonic() + HANG)
            self.sel.register(sock, selectors.EVENT_READ)

    def pending(self):
        with self.lock:
            return [n for n, _ in self.waiting.values()]

    def drop(self, sock):
        self.sel.unregister(sock)
        del self.waiting[sock]
        sock.close()

    def run(self):
        while not self.stopped:
            with self.lock:
                empty = not self.waiting
            if empty:
                time.sleep(0.05)
                continue
            for key, _ in self.sel.select(timeout=0.2):
                with self.lock:
                    try:
                        data = key.fileobj.recv(65536)
                    except BlockingIOError:
                        continue
                    except OSError:
                        data = b""
                    if not data:
                        self.drop(key.fileobj)
            now = time.monotonic()
            with self.lock:
                for sock, (n, due) in list(self.waiting.items()):
                    if now > due:
                        self.hung.append(n)
                        self.drop(sock)

    def wait_all(self):
        while True:
            with self.lock:
                if not self.waiting:
                    return
            time.sleep(0.05)

    def stop(self):
        self.stopped = True
        self.thread.join()


def run_case(port, n, reaper, answered=None):
    """Plays case `n`; returns None, or why it failed (a hang). What a case
    ended by its client's end of sending is answered goes to `answered`."""
    what, data, ending = make_case(n)
    s = socket.create_connection(("127.0.0.1", port), timeout=HANG)
    try:
        s.sendall(data)
    except OSError:
        pass  # the server may answer and close before all of it is sent
    if ending == "reset":
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
        return None
    if ending == "close":
        s.close()
        return None
    if ending == "silence":
        reaper.add(s, n)
        return None
    try:
        s.shutdown(socket.SHUT_WR)
    except OSError:
        pass
    got = []
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            if answered and sum(map(len, got)) < (1 << 20):
                got.append(chunk)
    except socket.timeout:
        return f"the server neither answered nor closed within {HANG} s"
    except OSError:
        pass
    finally:
        s.close()
        if answered:
            answered(n, b"".join(got))
    return None


def health(port):
    """Whether GET /velk-api/health is answered 200 on a connection of its own.
    Retried when the connection is closed unanswered (a machine so busy that
    the header timeout passed before the server read it); a dead server
    refuses the connection."""
    for _ in range(5):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=HANG) as s:
                s.sendall(b"GET /velk-api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                answer = read_answer(s)
        except OSError as e:
            return f"health check failed: {e}"
        if answer:
            return None if answer.startswith(b"HTTP/1.1 200 ") else f"health check answered {answer[:200]!r}"
    return "health check closed unanswered five times"


def describe(ns):
    out = []
    for n in sorted(set(ns), key=lambda n: (isinstance(n, str), n))[:20]:
        what, data, ending = make_case(n)
        shown = data if len(data) <= 1500 else data[:1500] + b"...(%d bytes)" % len(data)
        out.append(f"  case {n}: {what}, ended by {ending}: {shown!r}\n"
                   f"    replay: VELK_FUZZ_SEED={SEED} VELK_FUZZ_CASE={n} python3 run.py unittest test_front_fuzz")
    return "\n".join(out)


def start_server():
    """A server with the route and the buckets the cases name; its close
    removes the route files too."""
    tmp = tempfile.TemporaryDirectory(prefix="velk-fuzz-")
    routes = os.path.join(tmp.name, "routes.json")
    setup = os.path.join(tmp.name, "setup.lua")
    with open(routes, "w") as f:
        json.dump(ROUTES, f)
    with open(setup, "w") as f:
        f.write(SETUP)
    server = Server("--http-routes", routes, "--setup", setup, "--header-timeout", HEADER_TIMEOUT,
                    "--idle-timeout", IDLE_TIMEOUT)
    close = server.close

    def close_all():
        try:
            close()
        finally:
            tmp.cleanup()
    server.close = close_all
    server.start()
    server.client("s3").create_bucket(Bucket="fuzz")
    server.client("s3").create_bucket(Bucket="cut")
    return server


class FrontFuzz(unittest.TestCase):
    def test_fuzz_of_the_front(self):
        server = start_server()
        self.addCleanup(server.close)
        reaper = Reaper()
        self.addCleanup(reaper.stop)
        if ONLY is not None:
            cases = [ONLY if ONLY.startswith("ws") else int(ONLY)]
        else:
            cases = list(range(CASES)) + [f"ws{k}" for k in range(WS_CASES)]
        reached_codes, reached_acks = set(), set()

        def answered(n, data):
            if isinstance(n, str):
                codes, acks = ws_answers(data)
                with lock:
                    reached_codes.update(codes)
                    reached_acks.update(acks)
        in_flight = set()
        lock = threading.Lock()
        failures = []

        # The cases under way (or silent, waiting for the server) when the
        # server was first found gone: one of them ended it.
        at_exit = []

        def gone():
            if server.proc.poll() is None:
                return False
            with lock:
                if not at_exit:
                    at_exit.append(sorted(in_flight) + reaper.pending())
            return True

        def one(n):
            if gone():
                return
            with lock:
                in_flight.add(n)
            try:
                why = run_case(server.port, n, reaper, answered)
            except OSError as e:
                why = f"{type(e).__name__}: {e}"
            gone()
            with lock:
                in_flight.discard(n)
                if why and server.proc.poll() is None:
                    failures.append((n, why))

        def fail(why, suspects):
            self.fail(f"seed {SEED}: {why}\n{describe(suspects)}\n--- server output (its end) ---\n"
                      f"{server.output()[-12000:]}")

        with ThreadPoolExecutor(WORKERS) as pool:
            for start in range(0, len(cases), BATCH):
                batch = cases[start:start + BATCH]
                list(pool.map(one, batch))
                if gone():
                    fail(f"the server exited with {server.proc.returncode} during cases {batch[0]}-{batch[-1]}",
                         at_exit[0])
                if failures:
                    fail("; ".join(f"case {n}: {why}" for n, why in failures[:5]), [n for n, _ in failures])
                why = health(server.port)
                if why:
                    fail(f"{why} after cases {batch[0]}-{batch[-1]}", reaper.pending() or batch)
        # The silent cases: each ends, at a timeout of the server's.
        reaper.wait_all()
        if reaper.hung:
            fail(f"the server left {len(reaper.hung)} silent connections open past {HANG} s", reaper.hung)
        if server.proc.poll() is not None:
            fail(f"the server exited with {server.proc.returncode} while silent cases waited", reaper.hung)
        why = health(server.port)
        if why:
            fail(why, cases[-BATCH:])
        status = server.stop()
        self.assertEqual(status, 0, server.output()[-12000:])
        if ONLY is None and WS_CASES >= 600:
            self.assertLessEqual(WS_CLOSE_CODES, reached_codes, f"close codes reached: {sorted(reached_codes)}")
            self.assertLessEqual(set(MQTT_ACKS), reached_acks,
                                 f"MQTT answers reached: {[MQTT_ACKS.get(a, hex(a)) for a in sorted(reached_acks)]}")


# The head the parser stops in (a second, different Content-Length), one
# more field line after it, and no end: for S3, SQS and a route.
CUT_HEADS = {
    "S3": b"PUT /cut/k HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n" + signed("s3") +
          b"\r\n",
    "SQS": b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n"
           b"X-Amz-Target: AmazonSQS.ListQueues\r\n",
    "route": b"POST /velk-http/cut HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n"
             b"Content-Type: text/plain\r\n",
}


class CutHeads(unittest.TestCase):
    """A head cut short after the parser refused one of its framing fields:
    the server answers (or closes) that connection and serves the next."""

    @classmethod
    def setUpClass(cls):
        cls.server = start_server()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def setUp(self):
        if self.server.proc.poll() is not None:
            self.skipTest("the server has exited (an earlier case failed)")

    def answer_after(self, head, ending):
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=HANG) as s:
            s.sendall(head)
            if ending == "close":
                return None
            if ending == "half-close":
                s.shutdown(socket.SHUT_WR)
            # Silence: the answer comes once the header timeout has passed.
            data = b""
            try:
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    data += chunk
            except ConnectionResetError:
                pass
            return data

    def test_a_head_cut_after_a_refused_framing_field(self):
        for route, head in CUT_HEADS.items():
            for ending in ("half-close", "close", "silence"):
                with self.subTest(route=route, ending=ending):
                    answer = self.answer_after(head, ending)
                    # At the header timeout the connection is closed; a
                    # client that only closed its sending side hears why.
                    if ending == "half-close" or answer:
                        self.assertTrue(answer.startswith(b"HTTP/1.1 400 "), answer[:600])
                        self.assertIn(b"give different lengths", answer)
                        self.assertIn(b"\r\nConnection: close\r\n", answer)
                    self.assertIsNone(health(self.server.port))
                    self.assertIsNone(self.server.proc.poll(), self.server.output()[-12000:])
        self.assertEqual(self.server.stop(), 0, self.server.output()[-12000:])


if __name__ == "__main__":
    unittest.main()
