#!/usr/bin/env python3
"""Readers of the whole request trace, as a process of their own so that
their work never shares an interpreter with whoever times other calls.

    trace_readers.py PORT CONNECTIONS

Opens CONNECTIONS keep-alive HTTP/1.1 connections to 127.0.0.1:PORT, each
asking GET /velk-api/trace again as soon as it has read an answer whole.
Prints "ready" once every connection has sent its first request, then
goes on until its standard input closes, and prints
"done LISTINGS BYTES BAD": the listings read whole, their bytes, and the
answers that were not a 200 listing of JSON with "entries".

`fill_trace` makes the trace full first.

With --leave, each connection instead sends its request and closes at once
without reading a byte of the answer (as a client that gave up waiting);
"ready" comes once all have closed, and the process ends.
"""
import asyncio
import json
import socket
import sys
import threading

REQUEST = b"GET /velk-api/trace HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
# An SQS ListQueues call as an SDK signs it (velk reads the scope, not the
# signature).
LIST_QUEUES = (b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Amz-Target: AmazonSQS.ListQueues\r\n"
               b"Content-Type: application/x-amz-json-1.0\r\nAuthorization: AWS4-HMAC-SHA256 "
               b"Credential=test/20240101/us-east-1/sqs/aws4_request, SignedHeaders=host, Signature=0\r\n"
               b"Content-Length: 2\r\n\r\n{}")


def fill_trace(port, count, connections=4, batch=100):
    """`count` SQS ListQueues calls over a few connections, each sending
    `batch` calls at a time before it reads their answers: one trace entry
    each."""
    def answers_of(sock, want, data):
        while want:
            head_end = data.find(b"\r\n\r\n")
            if head_end >= 0:
                head = data[:head_end].lower()
                at = head.find(b"content-length:")
                length = int(head[at + 15:].split(b"\r\n")[0]) if at >= 0 else 0
                if len(data) >= head_end + 4 + length:
                    data = data[head_end + 4 + length:]
                    want -= 1
                    continue
            chunk = sock.recv(1 << 16)
            if not chunk:
                raise ConnectionError("the server closed the connection before its answers")
            data += chunk
        return data

    def calls(n, failures):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=60) as sock:
                data = b""
                while n:
                    k = min(n, batch)
                    sock.sendall(LIST_QUEUES * k)
                    data = answers_of(sock, k, data)
                    n -= k
        except OSError as e:
            failures.append(e)

    failures = []
    share = -(-count // connections)
    threads = [threading.Thread(target=calls, args=(share, failures)) for _ in range(connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if failures:
        raise failures[0]


async def read_answer(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value)
    return status, length


async def reader_loop(port, sent, stop, totals):
    reader, writer = await asyncio.open_connection("127.0.0.1", port, limit=1 << 20)
    first = True
    first_body = True
    try:
        while not stop.is_set():
            writer.write(REQUEST)
            if first:
                await writer.drain()
                first = False
                sent()
            status, length = await read_answer(reader)
            body = await reader.readexactly(length)
            ok = status == 200
            # Parsing is the costly part of a reader: the first answer of
            # each connection is checked, the rest only counted.
            if ok and first_body:
                first_body = False
                try:
                    ok = isinstance(json.loads(body).get("entries"), list)
                except ValueError:
                    ok = False
            totals["listings"] += 1
            totals["bytes"] += length
            totals["bad"] += 0 if ok else 1
    finally:
        writer.close()


async def leave(port, connections):
    async def one():
        _, writer = await asyncio.open_connection("127.0.0.1", port)
        writer.write(REQUEST)
        await writer.drain()
        # A close after the request, not a reset: the server reads the
        # request whole and has an answer to write.
        writer.close()
        await writer.wait_closed()
    await asyncio.gather(*(one() for _ in range(connections)))
    print("ready", flush=True)


async def read_on(port, connections):
    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    heads = {"sent": 0}
    all_sent = asyncio.Event()
    totals = {"listings": 0, "bytes": 0, "bad": 0}

    def sent():
        heads["sent"] += 1
        if heads["sent"] == connections:
            all_sent.set()

    tasks = [asyncio.create_task(reader_loop(port, sent, stop, totals)) for _ in range(connections)]
    stdin_closed = loop.run_in_executor(None, sys.stdin.read)
    waiter = asyncio.create_task(all_sent.wait())
    done, _ = await asyncio.wait([waiter, stdin_closed, *tasks], return_when=asyncio.FIRST_COMPLETED)
    failed = [t for t in tasks if t in done]
    if waiter in done and not failed:
        print("ready", flush=True)
        await asyncio.wait([stdin_closed, *tasks], return_when=asyncio.FIRST_COMPLETED)
    elif not failed:
        print(f"only {heads['sent']} of {connections} connections sent their request", flush=True)
    stop.set()
    # Each connection ends after the answer it is reading.
    results = await asyncio.gather(*tasks, return_exceptions=True)
    errors = [r for r in results if isinstance(r, BaseException)]
    for e in errors[:3]:
        print(f"error {type(e).__name__}: {e}", flush=True)
    print(f"done {totals['listings']} {totals['bytes']} {totals['bad'] + len(errors)}", flush=True)


def main(argv):
    leaving = "--leave" in argv
    args = [a for a in argv[1:] if a != "--leave"]
    port, connections = int(args[0]), int(args[1])
    asyncio.run(leave(port, connections) if leaving else read_on(port, connections))


if __name__ == "__main__":
    main(sys.argv)
