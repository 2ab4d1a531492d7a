#!/usr/bin/env python3
"""Walks every code block of a README that is meant to be run and records
every connect() its processes make.

    readme_walk.py [--readme FILE] [--server BINARY] [--out FILE.json]

The blocks walked are read from the README itself: every fenced block in
sh, python or js, unless the comment line right above it (or above its
`<!-- recipe: NAME -->` line) is `<!-- not walked: WHY -->`, which the set-up
commands and package fetchers carry. So a block added later is walked
without being named anywhere else.

Everything runs inside a network namespace of its own (`unshare --net
--mount`, with a user namespace where this is not root), whose only
interface is loopback: nothing can leave the machine whatever a block does.
Inside it, every name resolves (a DNS answerer on 127.0.0.1, in place of
/etc/resolv.conf) to a sink address on loopback, 203.0.113.1, and the
instance-metadata address 169.254.169.254 is there too; the sink takes
connections on ports 80 and 443 of both and records what arrives (the name
a TLS hello asks for, an HTTP request's first line), so that a block that
would call AWS shows which call it was. velk-server serves the quick
start's address, 127.0.0.1:5070, as `make run` would.

Each block runs in each of the SCENARIOS, from an environment of only
PATH, HOME (a new one: an empty one, or one whose ~/.aws names the region
USER_REGION and keys), TMPDIR and the scenario's variables; a shell block
that exports an AWS_ variable runs once more without those lines (as
pasted into another shell than the one that ran them). The clients on its
PATH are this interpreter's boto3 and aws, as `python3` and `aws` (and, in
HOME, the Quick start's ~/velk-clients/bin), and node with the npm clients
of tests/e2e/js; `npm install` and `npm ci` are recorded, not run (the
packages are those of tests/e2e/js), and `npx cdk`, as the CDK is not
installed here, is a stand-in that does what a deploy does first, from the
same environment: an SDK v3 CloudFormation client configured from the
environment alone calls DescribeStacks. A python block runs with a stand-in
`pytest` module whose `fixture` runs the fixture once through.

Each run is traced with strace (`-f`, every process it starts, servers
included); once the block's own process ends, whatever it left running is
killed. Every AF_INET or AF_INET6 connect() to an address outside loopback
is a finding. The results, one entry a run, go to --out as JSON, and the
findings to standard output. Exit status 0 when the walk ran (findings or
not), SKIP_STATUS when no namespace can be made here.
"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
JS_MODULES = os.path.join(HERE, "js", "node_modules")
SKIP_STATUS = 77
INSIDE = "VELK_README_WALK_INSIDE"
FENCE = re.compile(r"^```(.*)$")
RECIPE = re.compile(r"^<!-- recipe: ([a-z0-9-]+) -->$")
NOT_WALKED = re.compile(r"^<!-- not walked: (.+) -->$")
LANGUAGES = ("sh", "python", "js")
QUICK_START_PORT = 5070
SINK = "203.0.113.1"
METADATA = "169.254.169.254"
SINK_PORTS = (80, 443)
USER_REGION = "eu-west-3"
# A bound on one run: one that has not ended by then is killed and reported.
DEADLINE = 120
QUICK_START_EXPORTS = {"AWS_ENDPOINT_URL": f"http://127.0.0.1:{QUICK_START_PORT}", "AWS_ACCESS_KEY_ID": "test",
                       "AWS_SECRET_ACCESS_KEY": "test", "AWS_DEFAULT_REGION": "us-east-1", "AWS_REGION": "us-east-1",
                       "AWS_DEFAULTS_MODE": "legacy"}
# A setting SDK users keep in ~/.aws/config: botocore and the JavaScript SDK
# then ask the instance-metadata service for the machine's region, unless
# the environment names another mode.
DEFAULTS_MODE_AUTO = "defaults_mode = auto\n"
# name: (a ~/.aws with a region and keys: False, True or the config's
# further lines; the variables set)
SCENARIOS = {
    "the quick start's exports": (False, QUICK_START_EXPORTS),
    "the quick start's exports, a ~/.aws": (True, QUICK_START_EXPORTS),
    "the quick start's exports, a ~/.aws naming defaults_mode = auto": (DEFAULTS_MODE_AUTO, QUICK_START_EXPORTS),
    "no AWS variable, a ~/.aws with a region and keys": (True, {}),
    "no AWS variable, no ~/.aws": (False, {}),
    "AWS_PROFILE=nosuch, a ~/.aws": (True, {"AWS_PROFILE": "nosuch"}),
    "the quick start's exports and AWS_PROFILE=nosuch, a ~/.aws": (True, {**QUICK_START_EXPORTS,
                                                                         "AWS_PROFILE": "nosuch"}),
}
# The scenario a shell block runs in once more without its AWS_ exports.
WITHOUT_EXPORTS_SCENARIO = "no AWS variable, a ~/.aws with a region and keys"
AWS_EXPORT = re.compile(r"^export AWS_")
CONNECT_INET = re.compile(r'sa_family=AF_INET, sin_port=htons\((\d+)\), sin_addr=inet_addr\("([0-9.]+)"\)')
CONNECT_INET6 = re.compile(r'sa_family=AF_INET6, sin6_port=htons\((\d+)\),.*?inet_pton\(AF_INET6, "([^"]+)"')

CDK_STAND_IN = """\
// What `cdk deploy` does first, from the environment it was given alone.
import { CloudFormationClient, DescribeStacksCommand } from "@aws-sdk/client-cloudformation";
const client = new CloudFormationClient({ maxAttempts: 1 });
try {
  await client.send(new DescribeStacksCommand({}));
  console.log("cdk stand-in: DescribeStacks answered");
} catch (e) {
  console.error(`cdk stand-in: ${e.name}: ${e.message}`);
  process.exit(1);
}
"""
PYTEST_STAND_IN = """\
import inspect


def fixture(*args, **kwargs):
    def run_once(f):
        steps = f()
        if inspect.isgenerator(steps):
            for _ in steps:
                pass
        return f
    return run_once(args[0]) if args and callable(args[0]) else run_once
"""


def walked_blocks(text):
    """[{name, line, language, code, not_walked}] of every fenced block in
    a walked language; `not_walked` is the reason its marker gives, or None."""
    lines = text.splitlines()
    found = []
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            i += 1
            continue
        end = next((j for j in range(i + 1, len(lines)) if lines[j].strip() == "```"), None)
        if end is None:
            raise ValueError(f"line {i + 1}: a fenced block that never ends")
        language = m.group(1).strip()
        if language in LANGUAGES:
            name, reason = f"line {i + 1}", None
            j = i - 1
            while j >= 0 and lines[j].startswith("<!--"):
                if (r := RECIPE.match(lines[j])):
                    name = r.group(1)
                elif (r := NOT_WALKED.match(lines[j])):
                    reason = r.group(1)
                j -= 1
            found.append({"name": name, "line": i + 1, "language": language,
                          "code": "\n".join(lines[i + 1:end]) + "\n", "not_walked": reason})
        i = end + 1
    return found


def is_loopback(address):
    if ":" in address:
        if address.lower().startswith("::ffff:"):
            return is_loopback(address[7:])
        return address in ("::1", "::")
    return address.startswith("127.") or address == "0.0.0.0"


def connects(trace_path):
    """[(address, port)] of every AF_INET and AF_INET6 connect() in an
    strace log."""
    found = []
    try:
        with open(trace_path, errors="replace") as f:
            for line in f:
                if "connect(" not in line:
                    continue
                m = CONNECT_INET.search(line) or CONNECT_INET6.search(line)
                if m:
                    found.append((m.group(2), int(m.group(1))))
    except FileNotFoundError:
        pass
    return found


# --- inside the namespace ---------------------------------------------------

class Recorder:
    """What the DNS answerer and the sink saw, taken run by run."""

    def __init__(self):
        self.lock = threading.Lock()
        self.names = []
        self.arrivals = []
        self.readers = []

    def take(self):
        # Every process of the run is gone, so each connection's reader
        # ends at once: its peer closed.
        with self.lock:
            readers, self.readers = self.readers, []
        for t in readers:
            t.join()
        with self.lock:
            names, arrivals = self.names, self.arrivals
            self.names, self.arrivals = [], []
        return sorted(set(names)), arrivals


def dns_answerer(sock, recorder):
    """Answers every A query with SINK, anything else with no record."""
    while True:
        try:
            query, peer = sock.recvfrom(2048)
        except OSError:
            return
        if len(query) < 12:
            continue
        pos, labels = 12, []
        while pos < len(query) and query[pos]:
            labels.append(query[pos + 1:pos + 1 + query[pos]].decode("ascii", "replace"))
            pos += 1 + query[pos]
        question_end = pos + 5
        if question_end > len(query):
            continue
        qtype = struct.unpack("!H", query[pos + 1:pos + 3])[0]
        name = ".".join(labels)
        with recorder.lock:
            recorder.names.append(name)
        answers = b""
        if qtype == 1:
            answers = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 0, 4) + socket.inet_aton(SINK)
        header = query[:2] + struct.pack("!HHHHH", 0x8180, 1, 1 if answers else 0, 0, 0)
        sock.sendto(header + query[12:question_end] + answers, peer)


def tls_server_name(data):
    """The server name a TLS ClientHello asks for, or None."""
    try:
        if data[0] != 0x16 or data[5] != 0x01:
            return None
        pos = 9 + 2 + 32
        pos += 1 + data[pos]                                   # session id
        pos += 2 + struct.unpack("!H", data[pos:pos + 2])[0]   # cipher suites
        pos += 1 + data[pos]                                   # compression
        end = pos + 2 + struct.unpack("!H", data[pos:pos + 2])[0]
        pos += 2
        while pos + 4 <= end:
            kind, size = struct.unpack("!HH", data[pos:pos + 4])
            if kind == 0:
                length = struct.unpack("!H", data[pos + 7:pos + 9])[0]
                return data[pos + 9:pos + 9 + length].decode("ascii", "replace")
            pos += 4 + size
    except (IndexError, struct.error):
        return None
    return None


def sink(listener, recorder):
    address, port = listener.getsockname()[:2]

    def read(conn):
        with conn:
            conn.settimeout(DEADLINE)
            data = b""
            try:
                # A whole TLS record, or an HTTP request's head, however it is cut.
                while True:
                    piece = conn.recv(16384)
                    data += piece
                    if not piece or b"\r\n\r\n" in data:
                        break
                    if data[:1] == b"\x16" and len(data) >= 5 and len(data) >= 5 + struct.unpack("!H", data[3:5])[0]:
                        break
            except OSError:
                pass
        name = tls_server_name(data)
        if name is not None:
            what = f"TLS hello for {name}"
        elif data:
            what = "HTTP " + data.split(b"\r\n", 1)[0].decode("ascii", "replace")
        else:
            what = "nothing sent"
        with recorder.lock:
            recorder.arrivals.append(f"{address}:{port}: {what}")

    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        t = threading.Thread(target=read, args=(conn,), daemon=True)
        with recorder.lock:
            recorder.readers.append(t)
        t.start()


def set_up_namespace(scratch, recorder):
    for command in (["ip", "link", "set", "lo", "up"], ["ip", "addr", "add", f"{SINK}/32", "dev", "lo"],
                    ["ip", "addr", "add", f"{METADATA}/32", "dev", "lo"]):
        subprocess.run(command, check=True)
    resolv = os.path.join(scratch, "resolv.conf")
    with open(resolv, "w") as f:
        f.write("nameserver 127.0.0.1\noptions attempts:1\n")
    subprocess.run(["mount", "--bind", resolv, "/etc/resolv.conf"], check=True)
    dns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    dns.bind(("127.0.0.1", 53))
    threading.Thread(target=dns_answerer, args=(dns, recorder), daemon=True).start()
    for address in (SINK, METADATA):
        for port in SINK_PORTS:
            listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            listener.bind((address, port))
            listener.listen(64)
            threading.Thread(target=sink, args=(listener, recorder), daemon=True).start()


def write_exec(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


def client_bin(directory):
    """This interpreter's python3 and aws, as the Quick start's virtual
    environment holds them."""
    os.makedirs(directory, exist_ok=True)
    write_exec(os.path.join(directory, "python3"), f'#!/bin/sh\nexec {sys.executable} "$@"\n')
    write_exec(os.path.join(directory, "aws"), f'#!/bin/sh\nexec {sys.executable} -m awscli "$@"\n')


def stand_ins(scratch):
    """The walk's bin directory: the clients, and npm and npx stood in."""
    bin_dir = os.path.join(scratch, "bin")
    client_bin(bin_dir)
    npm, npx = shutil.which("npm") or "npm", shutil.which("npx") or "npx"
    write_exec(os.path.join(bin_dir, "npm"),
               f'#!/bin/sh\ncase "$1" in install|i|ci) echo "npm $* (recorded, not run)"; exit 0 ;; esac\n'
               f'exec {npm} "$@"\n')
    cdk = os.path.join(scratch, "cdk")
    os.makedirs(cdk)
    os.symlink(JS_MODULES, os.path.join(cdk, "node_modules"))
    with open(os.path.join(cdk, "stand-in.mjs"), "w") as f:
        f.write(CDK_STAND_IN)
    write_exec(os.path.join(bin_dir, "npx"),
               f'#!/bin/sh\n[ "$1" = cdk ] && exec node {cdk}/stand-in.mjs "$@"\nexec {npx} "$@"\n')
    stubs = os.path.join(scratch, "python-stand-ins")
    os.makedirs(stubs)
    with open(os.path.join(stubs, "pytest.py"), "w") as f:
        f.write(PYTEST_STAND_IN)
    return bin_dir, stubs


def session_members(sid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if int(fields[3]) == sid and int(entry) != sid:
            found.append(int(entry))
    return found


def run_block(block, code, scenario, scratch, server, recorder, bin_dir, stubs, number):
    with_aws_files, variables = SCENARIOS[scenario]
    run_dir = os.path.join(scratch, f"run-{number}")
    home, work, tmp = (os.path.join(run_dir, d) for d in ("home", "work", "tmp"))
    for d in (home, work, tmp):
        os.makedirs(d)
    client_bin(os.path.join(home, "velk-clients", "bin"))
    if with_aws_files:
        os.makedirs(os.path.join(home, ".aws"))
        with open(os.path.join(home, ".aws", "config"), "w") as f:
            f.write(f"[default]\nregion = {USER_REGION}\n" + (with_aws_files if isinstance(with_aws_files, str) else ""))
        with open(os.path.join(home, ".aws", "credentials"), "w") as f:
            f.write("[default]\naws_access_key_id = AKIAUSERSREALKEY0000\naws_secret_access_key = users-real-secret\n")
    # A checkout's server, for the recipes that start one from it, and the
    # npm clients, for the JavaScript ones.
    os.makedirs(os.path.join(work, "build", "src", "server"))
    os.symlink(server, os.path.join(work, "build", "src", "server", "velk-server"))
    os.symlink(JS_MODULES, os.path.join(work, "node_modules"))
    language = block["language"]
    script = os.path.join(work, {"sh": "recipe.sh", "python": "recipe.py", "js": "app.mjs"}[language])
    with open(script, "w") as f:
        f.write(code)
    command = {"sh": ["bash", script], "python": ["python3", script], "js": ["node", script]}[language]
    env = {"PATH": os.pathsep.join([bin_dir, os.environ["PATH"]]), "HOME": home, "TMPDIR": tmp,
           "PYTHONPATH": stubs, **variables}
    trace, done, log = (os.path.join(run_dir, n) for n in ("trace", "status", "output"))
    runner = ["strace", "-f", "--seccomp-bpf", "-qq", "-e", "trace=connect", "-e", "signal=none", "-o", trace, "--",
              "bash", "-c", f'"$@"; echo $? > {done}', "run", *command]
    with open(log, "w") as out:
        proc = subprocess.Popen(runner, env=env, cwd=work, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT, start_new_session=True)
    limit = time.monotonic() + DEADLINE
    while not os.path.exists(done) and proc.poll() is None and time.monotonic() < limit:
        time.sleep(0.05)
    # What the block left running (a server it started) goes now.
    for pid in session_members(proc.pid):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    try:
        proc.wait(DEADLINE)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
    status = None
    if os.path.exists(done):
        with open(done) as f:
            status = int(f.read().strip() or -1)
    names, arrivals = recorder.take()
    every = connects(trace)
    with open(log, errors="replace") as f:
        output = f.read()
    return {"block": block["name"], "line": block["line"], "language": language, "scenario": scenario,
            "status": status, "outside": [f"{a}:{p}" for a, p in every if not is_loopback(a)],
            "loopback": [f"{a}:{p}" for a, p in every if is_loopback(a)], "looked_up": names,
            "sink": arrivals, "output": output[-4000:]}


def walk(readme, server_binary):
    with open(readme, encoding="utf-8") as f:
        blocks = walked_blocks(f.read())
    scratch = tempfile.mkdtemp(prefix="velk-readme-walk-")
    recorder = Recorder()
    set_up_namespace(scratch, recorder)
    bin_dir, stubs = stand_ins(scratch)
    server = os.path.abspath(server_binary)
    log = open(os.path.join(scratch, "velk.log"), "w")
    velk = subprocess.Popen([server, "--host", "127.0.0.1", "--port", str(QUICK_START_PORT), "--ephemeral"],
                            stdout=log, stderr=subprocess.STDOUT, cwd=scratch)
    runs = []
    try:
        limit = time.monotonic() + DEADLINE
        while True:
            try:
                socket.create_connection(("127.0.0.1", QUICK_START_PORT), timeout=5).close()
                break
            except OSError:
                if velk.poll() is not None or time.monotonic() > limit:
                    raise RuntimeError(f"velk-server did not start on {QUICK_START_PORT}")
                time.sleep(0.05)
        recorder.take()
        number = 0
        for block in blocks:
            if block["not_walked"]:
                runs.append({"block": block["name"], "line": block["line"], "language": block["language"],
                             "not_walked": block["not_walked"]})
                continue
            variants = [(block["code"], list(SCENARIOS))]
            if block["language"] == "sh":
                kept = "".join(l + "\n" for l in block["code"].splitlines() if not AWS_EXPORT.match(l))
                if kept != block["code"]:
                    variants.append((kept, [WITHOUT_EXPORTS_SCENARIO]))
            for code, scenarios in variants:
                for scenario in scenarios:
                    number += 1
                    run = run_block(block, code, scenario, scratch, server, recorder, bin_dir, stubs, number)
                    run["without_exports"] = code is not block["code"]
                    runs.append(run)
    finally:
        velk.send_signal(signal.SIGINT)
        try:
            velk.wait(DEADLINE)
        except subprocess.TimeoutExpired:
            velk.kill()
            velk.wait()
        log.close()
        shutil.rmtree(scratch, ignore_errors=True)
    return runs


def describe(run):
    how = " (without its AWS_ exports)" if run.get("without_exports") else ""
    text = (f"{run['block']} (README line {run['line']}, {run['language']}){how}, {run['scenario']}: "
            f"connects to {', '.join(run['outside'])}")
    if run["looked_up"]:
        text += f"; looked up {', '.join(run['looked_up'])}"
    if run["sink"]:
        text += f"; the sink got {'; '.join(run['sink'])}"
    return text


# --- outside ----------------------------------------------------------------

def namespace_command():
    """The unshare prefix that makes a network and mount namespace here, or
    None when none can be made."""
    if not shutil.which("unshare") or not shutil.which("strace") or not shutil.which("ip"):
        return None
    candidates = [["unshare", "--net", "--mount"]] if os.geteuid() == 0 else []
    candidates.append(["unshare", "--user", "--map-root-user", "--net", "--mount"])
    for prefix in candidates:
        probe = subprocess.run(prefix + ["ip", "link", "set", "lo", "up"], capture_output=True)
        if probe.returncode == 0:
            return prefix
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--readme", default=os.path.join(ROOT, "README.md"))
    parser.add_argument("--server", default=os.environ.get("VELK_SERVER",
                                                            os.path.join(ROOT, "build", "src", "server", "velk-server")))
    parser.add_argument("--out")
    args = parser.parse_args()
    if not os.environ.get(INSIDE):
        prefix = namespace_command()
        if prefix is None:
            print("readme_walk: no network namespace can be made here (unshare, ip and strace are needed)",
                  file=sys.stderr)
            return SKIP_STATUS
        command = prefix + [sys.executable, os.path.abspath(__file__), "--readme", os.path.abspath(args.readme),
                            "--server", os.path.abspath(args.server)]
        if args.out:
            command += ["--out", os.path.abspath(args.out)]
        return subprocess.run(command, env={**os.environ, INSIDE: "1"}).returncode
    runs = walk(args.readme, args.server)
    if args.out:
        with open(args.out, "w") as f:
            json.dump(runs, f, indent=1)
    walked = [r for r in runs if "scenario" in r]
    findings = [r for r in walked if r["outside"]]
    for r in findings:
        print(describe(r))
    print(f"readme_walk: {len(walked)} runs of {len({r['line'] for r in walked})} blocks, "
          f"{len(findings)} with a connect outside loopback; not walked: "
          + ", ".join(f"{r['block']} ({r['not_walked']})" for r in runs if "not_walked" in r))
    return 0


if __name__ == "__main__":
    sys.exit(main())
