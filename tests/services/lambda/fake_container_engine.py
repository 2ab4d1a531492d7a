"""A stand-in for the podman and docker command-line programs, for tests on
machines without a container engine.

Called as: fake_container_engine.py ENGINE ARGS...  (the test puts small
`podman`/`docker` wrappers on PATH that exec this file). Everything lives in
the directory named by $VELK_FAKE_ENGINE_DIR:

  calls.log          one JSON line per command: {"engine": ..., "args": [...]}
  ENGINE.json        the engine's scenario (absent: all defaults)
  NAME.env           the environment file a started container was given,
  NAME.env-mode      and its permission bits as octal text
  NAME.port / .pid   where the container's fake RIE listens, and its pid
  NAME.out / .err    what the container printed; "logs NAME" replays them

Scenario keys: "version_exit" (0), "run_exit" (0; otherwise "run" prints
"Error: image not known" on stderr and exits with it), "port_output" (the
"port" answer; "{port}" is replaced), "port_exit" (0), "rie_delay_ms" (0:
how long the RIE waits before it listens), "reply" ("echo" answers the event;
else {"status": N, "body": TEXT, "headers": {...}}), "body_size" (answers a
JSON string padded to exactly this many bytes).
"""
import http.server
import json
import os
import signal
import socket
import subprocess
import sys
import time

STATE = os.environ["VELK_FAKE_ENGINE_DIR"]


def path(name):
    return os.path.join(STATE, name)


def scenario(engine):
    try:
        with open(path(engine + ".json")) as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


def append(name, text):
    with open(path(name), "a") as f:
        f.write(text)


def serve_rie(engine, name, listener_fd, delay_ms):
    """The container's runtime interface emulator, answering on the socket
    `run` bound for it (so no other process can take the port in between;
    until it listens, after the delay, connections are refused as by a
    container whose server starts late): prints a line at start and one per
    invocation, on both streams."""
    time.sleep(delay_ms / 1000.0)
    append(name + ".out", "started %s\n" % name)

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            length = int(self.headers.get("content-length", "0"))
            body = self.rfile.read(length)
            append(name + ".out", "event %s\n" % body.decode())
            append(name + ".err", "stderr line\n")
            sc = scenario(engine)
            reply = sc.get("reply", "echo")
            headers = {}
            if "body_size" in sc:
                status, data = 200, json.dumps("x" * (sc["body_size"] - 2)).encode()
            elif reply == "echo":
                status, data = 200, body
            else:
                status, data = reply["status"], reply["body"].encode()
                headers = reply.get("headers", {})
            self.send_response(status)
            for k, v in headers.items():
                self.send_header(k, v)
            self.send_header("content-length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def log_message(self, *args):
            pass

    server = http.server.HTTPServer(("127.0.0.1", 0), Handler, bind_and_activate=False)
    server.socket.close()
    server.socket = socket.socket(fileno=listener_fd)
    server.server_activate()
    server.serve_forever()


def main():
    engine = sys.argv[1]
    args = sys.argv[2:]
    if args[:1] == ["rie"]:
        serve_rie(engine, args[1], int(args[2]), int(args[3]))
        return 0
    append("calls.log", json.dumps({"engine": engine, "args": args}) + "\n")
    sc = scenario(engine)
    cmd = args[0] if args else ""
    if cmd == "--version":
        print("%s version 0.0-fake" % engine)
        return sc.get("version_exit", 0)
    if cmd == "run":
        if sc.get("run_exit", 0) != 0:
            sys.stderr.write("Error: image not known\n")
            return sc["run_exit"]
        name = args[args.index("--name") + 1]
        env_file = args[args.index("--env-file") + 1]
        with open(env_file) as f:
            text = f.read()
        with open(path(name + ".env"), "w") as f:
            f.write(text)
        # Names alone take their value from the engine's own environment.
        for line in text.splitlines():
            if line and "=" not in line and line in os.environ:
                append(name + ".env-lookups", "%s=%s\0" % (line, os.environ[line]))
        with open(path(name + ".env-mode"), "w") as f:
            f.write("%o" % (os.stat(env_file).st_mode & 0o777))
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
            rie = subprocess.Popen([sys.executable, os.path.abspath(__file__), engine, "rie", name, str(s.fileno()),
                                    str(sc.get("rie_delay_ms", 0))],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   start_new_session=True, pass_fds=(s.fileno(),))
        with open(path(name + ".port"), "w") as f:
            f.write(str(port))
        with open(path(name + ".pid"), "w") as f:
            f.write(str(rie.pid))
        print("0123456789abcdef")
        return 0
    if cmd == "port":
        name = args[1]
        with open(path(name + ".port")) as f:
            port = f.read()
        if sc.get("port_exit", 0) != 0:
            sys.stderr.write("Error: no such container\n")
            return sc["port_exit"]
        sys.stdout.write(sc.get("port_output", "127.0.0.1:{port}\n").replace("{port}", port))
        return 0
    if cmd == "logs":
        name = args[1]
        for suffix, stream in ((".out", sys.stdout), (".err", sys.stderr)):
            try:
                with open(path(name + suffix)) as f:
                    stream.write(f.read())
            except FileNotFoundError:
                pass
        return 0
    if cmd == "rm":
        name = args[-1]
        try:
            with open(path(name + ".pid")) as f:
                os.kill(int(f.read()), signal.SIGKILL)
        except (FileNotFoundError, ProcessLookupError):
            pass
        return 0
    sys.stderr.write("unknown command %r\n" % args)
    return 2


if __name__ == "__main__":
    sys.exit(main())
