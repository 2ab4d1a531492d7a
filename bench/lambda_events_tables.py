#!/usr/bin/env python3
"""Table sizes after many Lambda Event invokes and EventBridge deliveries.

Starts the server on a new data directory with a setup script that declares
a function answered in process and a queue; sends --count Event invokes of
that function and --count events (PutEvents, 10 a call) matched by a rule
whose target is the queue; waits until the workers have finished every run
and every delivery (the inspection endpoints list the newest); stops the
server and prints the rows and bytes left in the "invocations" and
"deliveries" tables, the database file sizes and the rates.

    python3 bench/lambda_events_tables.py [--server build/src/server/velk-server] [--count 10000]
"""
import argparse
import http.client
import json
import os
import signal
import socket
import sqlite3
import subprocess
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_SERVER = os.environ.get("VELK_SERVER") or os.path.join(HERE, "..", "build", "src", "server", "velk-server")
SETUP = """
velk.sqs.queue("sink")
velk.lambda.function_("quick", {handler = function(event) return {ok = true} end})
"""


def auth(service):
    return (f"AWS4-HMAC-SHA256 Credential=test/20240101/us-east-1/{service}/aws4_request, "
            "SignedHeaders=host, Signature=x")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def call(conn, method, path, body, headers):
    conn.request(method, path, body=body, headers=headers)
    resp = conn.getresponse()
    data = resp.read()
    if resp.status >= 300:
        raise RuntimeError(f"{method} {path}: {resp.status} {data[:300]!r}")
    return data


def events(conn, operation, body):
    return json.loads(call(conn, "POST", "/", json.dumps(body), {
        "X-Amz-Target": "AWSEvents." + operation, "Content-Type": "application/x-amz-json-1.1",
        "Authorization": auth("events")}) or b"{}")


def wait_until_done(port, path, member):
    deadline = time.time() + 1800
    while time.time() < deadline:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=30) as r:
            rows = json.loads(r.read())[member]
        if rows and all(row["state"] in ("succeeded", "failed") for row in rows):
            return
        time.sleep(0.2)
    raise RuntimeError(f"{path} did not settle")


def table_figures(db, table, text_columns):
    con = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
    try:
        rows = con.execute(f"SELECT COUNT(*) FROM {table}").fetchone()[0]
        size = " + ".join(f"COALESCE(LENGTH(CAST({c} AS BLOB)), 0)" for c in text_columns)
        text_bytes = con.execute(f"SELECT COALESCE(SUM({size}), 0) FROM {table}").fetchone()[0]
        states = dict(con.execute(f"SELECT state, COUNT(*) FROM {table} GROUP BY state").fetchall())
    finally:
        con.close()
    return rows, text_bytes, states


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--server", default=DEFAULT_SERVER)
    ap.add_argument("--count", type=int, default=10000)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="velk-bench-tables-") as tmp:
        script = os.path.join(tmp, "setup.lua")
        with open(script, "w") as f:
            f.write(SETUP)
        data_dir = os.path.join(tmp, "data")
        port = free_port()
        proc = subprocess.Popen([args.server, "--host", "127.0.0.1", "--port", str(port), "--data-dir", data_dir,
                                 "--setup", script], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.time() + 60
            while True:
                try:
                    urllib.request.urlopen(f"http://127.0.0.1:{port}/velk-api/health", timeout=1).close()
                    break
                except OSError:
                    if time.time() > deadline:
                        raise
                    time.sleep(0.05)
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            started = time.monotonic()
            for i in range(args.count):
                call(conn, "POST", "/2015-03-31/functions/quick/invocations", json.dumps({"i": i, "pad": "p" * 512}),
                     {"X-Amz-Invocation-Type": "Event", "Authorization": auth("lambda")})
            sent = time.monotonic() - started
            wait_until_done(port, "/velk-api/lambda/invocations", "invocations")
            lambda_s = time.monotonic() - started
            print(f"lambda: {args.count} Event invokes sent in {sent:.1f}s ({args.count / sent:.0f}/s), "
                  f"all run after {lambda_s:.1f}s")

            events(conn, "PutRule", {"Name": "all", "EventPattern": json.dumps({"source": ["bench"]})})
            events(conn, "PutTargets", {"Rule": "all", "Targets": [
                {"Id": "sink", "Arn": "arn:aws:sqs:us-east-1:123456789012:sink"}]})
            started = time.monotonic()
            for i in range(0, args.count, 10):
                out = events(conn, "PutEvents", {"Entries": [
                    {"Source": "bench", "DetailType": "d", "Detail": json.dumps({"i": i + n, "pad": "p" * 512})}
                    for n in range(10)]})
                assert out.get("FailedEntryCount", 0) == 0, out
            sent = time.monotonic() - started
            wait_until_done(port, "/velk-api/events/deliveries", "deliveries")
            events_s = time.monotonic() - started
            print(f"events: {args.count} events sent in {sent:.1f}s ({args.count / sent:.0f}/s), "
                  f"all delivered after {events_s:.1f}s")
        finally:
            proc.send_signal(signal.SIGINT)
            proc.wait(60)
        for name, table, columns in (("lambda", "invocations", ("job", "result", "logs")),
                                     ("events", "deliveries", ("event", "config", "error"))):
            db = os.path.join(data_dir, f"{name}.db")
            rows, text_bytes, states = table_figures(db, table, columns)
            files = sum(os.path.getsize(os.path.join(data_dir, f)) for f in os.listdir(data_dir)
                        if f.startswith(f"{name}.db"))
            print(f"{table}: rows={rows} states={states} text_bytes={text_bytes} db_files_bytes={files}")
        print(f"load_average={os.getloadavg()}")


if __name__ == "__main__":
    main()
