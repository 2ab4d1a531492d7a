"""What the Python benchmarks share: a free port, a process's memory as the
kernel counts it, and a server started on a port of its own choosing."""

import os
import re
import socket
import subprocess
import threading
import time

LISTENING = re.compile(rb"listening on (\S+):(\d+)")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_health(port, limit=60):
    """Until the server on `port` answers its health endpoint."""
    import urllib.request
    deadline = time.time() + limit
    while True:
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/velk-api/health", timeout=1):
                return
        except OSError:
            if time.time() > deadline:
                raise
            time.sleep(0.05)


def status_kib(pid, field):
    """A field of /proc/PID/status in KiB ("VmRSS", "VmHWM", ...)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field}")


def start_server(server, cwd, env=None, extra=(), data_dir=None, cpu=None, drain=False):
    """A server on a port it picks (with the options `extra`), and that
    port, read from its listening line: ephemeral, or on `data_dir`; pinned
    to the processor `cpu` when given. With `drain`, a thread reads the rest
    of its output and drops it, so that the server never blocks on a full
    pipe; else that output is the caller's to read."""
    # The server runs in `cwd`: a path given relative to ours must still name it.
    if os.sep in server:
        server = os.path.abspath(server)
    store = ["--data-dir", data_dir] if data_dir else ["--ephemeral"]
    pin = ["taskset", "-c", str(cpu)] if cpu is not None else []
    proc = subprocess.Popen([*pin, server, "--host", "127.0.0.1", "--port", "0", *store, *extra],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, cwd=cwd)
    for line in iter(proc.stdout.readline, b""):
        m = LISTENING.search(line)
        if m:
            if drain:
                threading.Thread(target=lambda: [None for _ in iter(proc.stdout.readline, b"")], daemon=True).start()
            return proc, int(m.group(2))
    proc.kill()
    raise SystemExit("the server printed no listening line")


def start_ephemeral(server, cwd, env, extra=()):
    """An ephemeral server (start_server), its output the caller's to read."""
    return start_server(server, cwd, env, extra)


def start_logged(server, cwd, env):
    """start_ephemeral, its output going on to the file `cwd`/log, so that
    it never blocks."""
    proc, port = start_ephemeral(server, cwd, env)
    subprocess.Popen(["cat"], stdin=proc.stdout, stdout=open(os.path.join(cwd, "log"), "wb"))
    return proc, port


def timed(call):
    """The seconds `call()` took, what it returned, and the text of what it
    raised (a 500 is a figure too), or None."""
    start = time.monotonic()
    result, error = None, None
    try:
        result = call()
    except Exception as e:  # noqa: BLE001
        error = f"{type(e).__name__}: {str(e)[:100]}"
    return time.monotonic() - start, result, error
