"""Starts a real velk-server on a loopback port of the system's choosing and
hands out clients.

The binary comes from $VELK_SERVER (ctest sets it). Every server runs in its
own temporary directory; `ephemeral=False` keeps state in a data directory
that a test can reuse across restarts.
"""
import contextlib
import http.client
import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import weakref

import boto3
from botocore.config import Config

SERVER = os.environ.get("VELK_SERVER") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "src", "server", "velk-server")

# The library that writes back and evicts each write the server makes on
# FUSE (written_back.cpp), built beside the server.
WRITTEN_BACK = os.environ.get("VELK_WRITTEN_BACK") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "tests", "e2e", "libvelk_written_back.so")


def written_back_env():
    """The environment that preloads WRITTEN_BACK into a server. A sanitized
    server is told to let a library come before its runtime."""
    asan = os.environ.get("ASAN_OPTIONS", "")
    return {"LD_PRELOAD": os.path.abspath(WRITTEN_BACK),
            "ASAN_OPTIONS": (asan + ":" if asan else "") + "verify_asan_link_order=0"}


REGION = "us-east-1"
ACCOUNT = "123456789012"

# What AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer print
# when they find a fault. A sanitized server writes it to its own output,
# where nothing else would notice it.
SANITIZER_REPORT = re.compile(r"==\d+==ERROR: \w+Sanitizer|^SUMMARY: \w+Sanitizer|^\S+:\d+:\d+: runtime error: ",
                              re.MULTILINE)


def assert_no_sanitizer_report(output):
    """Fails with the whole `output` of a velk-server when it holds a
    sanitizer report."""
    if SANITIZER_REPORT.search(output):
        raise AssertionError("velk-server reported a fault:\n" + output)


def raw_exchange(port, head, body=b"", wait_for_continue=False, timeout=5):
    """Sends `head` (and `body`) on a raw socket and returns (interim, answer):
    the interim "100 Continue" head when `wait_for_continue`, then everything
    read until the answer's body is complete or the server closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(head)
        interim = b""
        if wait_for_continue:
            while b"\r\n\r\n" not in interim:
                chunk = s.recv(4096)
                if not chunk:
                    break
                interim += chunk
        if body:
            s.sendall(body)
        data = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
                if b"\r\n\r\n" in data:
                    head_part, _, rest = data.partition(b"\r\n\r\n")
                    length = [l for l in head_part.split(b"\r\n") if l.lower().startswith(b"content-length:")]
                    if length and len(rest) >= int(length[0].split(b":")[1]):
                        break
        except socket.timeout:
            pass
        return interim, data


# Bytes read past the end of an answer, kept for the next read_answer of
# the same socket: two answers sent back to back may come in one recv.
_read_past = weakref.WeakKeyDictionary()


def read_answer(sock):
    """One whole answer's bytes from `sock` (its head and a body of its
    Content-Length), or what came before the end of the stream. Whatever
    came after that answer is kept for the next call on the same socket."""
    data = _read_past.pop(sock, b"")
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lengths = [l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")]
    want = int(lengths[0].split(b":")[1]) if lengths else 0
    while len(body) < want:
        chunk = sock.recv(65536)
        if not chunk:
            break
        body += chunk
    if len(body) > want:
        _read_past[sock] = body[want:]
        body = body[:want]
    return head + b"\r\n\r\n" + body


def read_past(sock):
    """What the last read_answer of `sock` read beyond its answer."""
    return _read_past.pop(sock, b"")


def raw_request(port, head, body=b"", timeout=5):
    """One request on a raw socket: (status, lower-cased headers, body)."""
    _, data = raw_exchange(port, head + body, timeout=timeout)
    head_part, _, rest = data.partition(b"\r\n\r\n")
    lines = head_part.split(b"\r\n")
    status = int(lines[0].split(b" ")[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        headers[name.strip().lower().decode()] = value.strip().decode()
    return status, headers, rest


def aws_cli(endpoint, *args, timeout=120, env=None):
    """Runs the aws command-line interface against `endpoint` with test
    credentials in the default region, JSON output and no pager (and the
    variables of `env`): the finished process (text output)."""
    env = dict(os.environ, AWS_ACCESS_KEY_ID="test", AWS_SECRET_ACCESS_KEY="test",
               AWS_DEFAULT_REGION=REGION, AWS_PAGER="", **(env or {}))
    env.pop("AWS_PROFILE", None)
    return subprocess.run(["aws", "--endpoint-url", endpoint, "--output", "json", *args],
                          env=env, capture_output=True, text=True, timeout=timeout)


def _status_bytes(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    raise AssertionError(f"no {key} for the server")


def peak_memory(pid):
    """The peak resident memory (VmHWM) of process pid, in bytes."""
    return _status_bytes(pid, "VmHWM")


def reset_peak_memory(pid):
    """Sets the peak resident memory of process pid back to what it holds
    now, and returns that (bytes): peak_memory then tells the peak since.
    Where the system keeps the old peak, growth measured from the figure
    returned is larger than the true one, never smaller."""
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass
    return _status_bytes(pid, "VmRSS")


def sanitized(pid):
    """Whether process pid runs with AddressSanitizer (the asan build)."""
    with open(f"/proc/{pid}/maps") as f:
        return any("libasan" in line for line in f)


def _sanitizer_room(pid, bound):
    # The freed memory AddressSanitizer keeps aside (256 MiB by default) and
    # an eighth more as shadow.
    return bound * 9 // 8 + 256 * 1024 * 1024 if sanitized(pid) else bound


def assert_peak_memory_below(test, pid, bound, when):
    """Fails `test` unless the peak resident memory of pid stayed below
    bound. Under AddressSanitizer the bound has room for what the sanitizer
    itself holds: the freed memory it keeps aside (256 MiB by default) and
    an eighth more as shadow. The check is looser there (a GiB held whole
    still fails it); the optimised build's runs keep the bound as given."""
    test.assertLess(peak_memory(pid), _sanitizer_room(pid, bound), when)


def assert_peak_growth_below(test, pid, since, bound, when):
    """Fails `test` unless the peak resident memory of pid rose less than
    bound above `since` (what reset_peak_memory returned). What the process
    held before, which under AddressSanitizer is some 250 MiB and varies
    from run to run, is left out; the sanitizer's own room is given as for
    assert_peak_memory_below."""
    growth = peak_memory(pid) - since
    test.assertLess(growth, _sanitizer_room(pid, bound), f"{when}: grew {growth} bytes")


# The line a server prints once its port accepts connections.
LISTENING = re.compile(rb"velk listening on http://(\S+):(\d+) ")


class Server:
    """One velk-server. It always binds a port the system chooses (--port 0)
    and the port is read from its listening line, so no other process can
    take the port between choosing and binding it, also on a restart (which
    gets a port of its own)."""

    def __init__(self, *extra_args, ephemeral=True, data_dir=None, env=None):
        self.port = None
        self.tmp = tempfile.TemporaryDirectory(prefix="velk-e2e-")
        self.data_dir = data_dir or os.path.join(self.tmp.name, "data")
        self.args = [SERVER, "--host", "127.0.0.1", "--port", "0"]
        self.args += ["--ephemeral"] if ephemeral else ["--data-dir", self.data_dir]
        self.args += list(extra_args)
        self.env = dict(os.environ, **(env or {}))
        self.proc = None
        self.log_path = os.path.join(self.tmp.name, "server.log")
        self.checked = False
        self.copier = None
        self.preexec_fn = None
        self.lines = []
        self.printed = threading.Condition()

    @property
    def endpoint(self):
        return f"http://127.0.0.1:{self.port}"

    def start(self, timeout=60):
        """Starts the server and returns once it prints its listening line
        (its port then accepts connections); fails when it exits first."""
        self.log = open(self.log_path, "wb")
        self.checked = False
        self.port = None
        with self.printed:
            self.lines = []
        self.proc = subprocess.Popen(self.args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=self.env,
                                     cwd=self.tmp.name, preexec_fn=self.preexec_fn)
        listening = threading.Event()
        found = {}

        def copy(out, log):
            # Everything the server prints goes to its log as it comes; the
            # first listening line tells its port.
            for line in iter(out.readline, b""):
                log.write(line)
                log.flush()
                with self.printed:
                    self.lines.append(line.decode("utf-8", "replace"))
                    self.printed.notify_all()
                if not listening.is_set():
                    m = LISTENING.search(line)
                    if m:
                        found["port"] = int(m.group(2))
                        listening.set()
            out.close()
            with self.printed:
                self.lines.append(None)
                self.printed.notify_all()
            listening.set()

        self.copier = threading.Thread(target=copy, args=(self.proc.stdout, self.log), daemon=True)
        self.copier.start()
        if not listening.wait(timeout):
            raise RuntimeError("velk-server printed no listening line in time:\n" + self.output())
        if "port" not in found:
            self.proc.wait()
            raise RuntimeError(f"velk-server exited with {self.proc.returncode}:\n{self.output()}")
        self.port = found["port"]
        return self

    def lines_printed(self):
        """How many lines the server has printed since its last start: a
        mark for `wait_for_lines`."""
        with self.printed:
            return len([l for l in self.lines if l is not None])

    def wait_for_lines(self, pattern, count=1, since=0, timeout=60):
        """Waits until the server has printed `count` lines matching the
        regular expression `pattern` after the first `since` lines of its
        last start, and returns them; fails when it exits or `timeout`
        passes first. Debug lines need SPDLOG_LEVEL=debug in its env."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.printed:
            while True:
                matching = [l for l in self.lines[since:] if l is not None and regex.search(l)]
                if len(matching) >= count:
                    return matching
                left = deadline - time.monotonic()
                if (self.lines and self.lines[-1] is None) or left <= 0:
                    raise AssertionError(f"velk-server printed {len(matching)} of {count} lines matching "
                                         f"{pattern!r}:\n{self.output()}")
                self.printed.wait(left)

    def output(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def stop(self, sig=signal.SIGINT, timeout=60):
        """Signals the server, waits for it to exit and returns its exit
        status (negative: the signal that ended it)."""
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.copier:
            self.copier.join(timeout)
            self.copier = None
        if getattr(self, "log", None):
            self.log.close()
        if self.proc and not self.checked:
            self.checked = True
            assert_no_sanitizer_report(self.output())
        return self.proc.returncode if self.proc else None

    def close(self):
        try:
            self.stop()
        finally:
            self.tmp.cleanup()

    def request(self, method, path, headers=None, body=None, timeout=30):
        """One raw HTTP exchange on a fresh connection: (status, headers, body bytes).

        Header names in the returned dict are lower case."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            data = resp.read()
            return resp.status, {k.lower(): v for k, v in resp.getheaders()}, data
        finally:
            conn.close()

    def client(self, service, region=REGION, access_key="test", **config):
        return boto3.client(
            service, endpoint_url=self.endpoint, region_name=region,
            aws_access_key_id=access_key, aws_secret_access_key="test",
            config=Config(retries={"max_attempts": 1}, **config))

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()


class ServerTestCase(unittest.TestCase):
    """One ephemeral server shared by every test of the class; with
    `setup_script`, that Lua text is its setup script."""
    server_args = ()
    setup_script = None

    @classmethod
    def setUpClass(cls):
        args = list(cls.server_args)
        cls.setup_dir = None
        if cls.setup_script is not None:
            cls.setup_dir = tempfile.TemporaryDirectory(prefix="velk-setup-")
            path = os.path.join(cls.setup_dir.name, "setup.lua")
            with open(path, "w") as f:
                f.write(cls.setup_script)
            args += ["--setup", path]
        cls.server = Server(*args).start()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        if cls.setup_dir is not None:
            cls.setup_dir.cleanup()


def mount_small_disk(test, size, prefix):
    """A tmpfs of `size` on a new folder, for a test that needs a disk it can
    fill; skips the test when none can be mounted. The caller unmounts it."""
    mount_point = tempfile.mkdtemp(prefix=prefix)
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", mount_point],
                          capture_output=True, text=True)
    if done.returncode != 0:
        os.rmdir(mount_point)
        test.skipTest(f"cannot mount a tmpfs: {done.stderr.strip()}")
    return mount_point


def can_make_ext4():
    """Whether an ext4 disk can be made on a loop device here (root, the
    tools and the loop control device)."""
    return (hasattr(os, "geteuid") and os.geteuid() == 0 and shutil.which("mkfs.ext4") is not None
            and shutil.which("losetup") is not None and os.path.exists("/dev/loop-control"))


class MountedDisk:
    """A file system of a test's own, mounted on `mount_point` in the folder
    `tmp` (which may be the mount point itself): `free` tells the room left
    to an unprivileged writer, `close` unmounts it and removes `tmp`."""

    def free(self):
        st = os.statvfs(self.mount_point)
        return st.f_bavail * st.f_frsize

    def close(self):
        # A process that just ended may hold the mount a moment longer: it
        # is then detached now and goes once the last user has.
        if subprocess.run(["umount", self.mount_point], capture_output=True).returncode != 0:
            subprocess.run(["umount", "-l", self.mount_point], check=False)
        shutil.rmtree(self.tmp, ignore_errors=True)


class LoopExt4(MountedDisk):
    """An ext4 file system of `mib` MiB on a loop device, mounted on a new
    folder (`mount_point`); `block` chooses its block size (mkfs gives disks
    this small 1 KiB blocks), `features` mkfs's -O list ("^extent,^64bit":
    files mapped block by block, as on ext3, where no fallocate keeps the
    size). Skips the test when none can be mounted; `close` unmounts it and
    removes everything."""

    def __init__(self, test, mib, prefix, block=None, features=None, mkfs=None):
        self.tmp = tempfile.mkdtemp(prefix=prefix)
        self.image = os.path.join(self.tmp, "disk.img")
        self.mount_point = os.path.join(self.tmp, "mnt")
        os.mkdir(self.mount_point)
        with open(self.image, "wb") as f:
            f.truncate(mib << 20)
        # `mkfs`: another file system's command line (the image appended).
        subprocess.run((mkfs or ["mkfs.ext4", "-q", "-F", "-m", "0"] + (["-b", str(block)] if block else [])
                        + (["-O", features] if features else [])) + [self.image], check=True, capture_output=True)
        done = subprocess.run(["mount", "-o", "loop", self.image, self.mount_point], capture_output=True, text=True)
        if done.returncode != 0:
            shutil.rmtree(self.tmp)
            test.skipTest(f"cannot mount a loop device: {done.stderr.strip()}")


def can_make_xfs():
    """Whether an xfs disk can be made on a loop device here."""
    return can_make_ext4() and shutil.which("mkfs.xfs") is not None


# The smallest xfs disk recent xfsprogs make ("Filesystem must be larger than
# 300MB" below it).
XFS_MIB = 300
MKFS_XFS = ["mkfs.xfs", "-q", "-f"]


class LoopExt4Case(unittest.TestCase):
    """A LoopExt4 disk of DISK_MIB MiB (blocks of BLOCK bytes, mkfs's choice
    when None; MKFS another file system's command line) for each test,
    `self.data` on it, and servers on that."""
    DISK_MIB = 32
    BLOCK = None
    FEATURES = None
    MKFS = None
    SERVER_ENV = {"VELK_CFN_SPEC": "offline"}

    def setUp(self):
        self.servers = []
        self.disk = LoopExt4(self, self.DISK_MIB, "velk-ext4-", block=self.BLOCK, features=self.FEATURES,
                             mkfs=self.MKFS)
        self.mount_point = self.disk.mount_point
        self.data = os.path.join(self.mount_point, "data")

    def tearDown(self):
        for s in self.servers:
            s.close()
        self.disk.close()

    def server(self, start=True):
        """A server on `self.data`, started (unless `start` is false)."""
        s = Server(ephemeral=False, data_dir=self.data, env=self.SERVER_ENV)
        self.servers.append(s)
        return s.start() if start else s


PROBE_STACK = '{"Resources": {"Q": {"Type": "AWS::SQS::Queue"}}}'


def read_db(data, sql, args=(), name="sqs.db"):
    """The rows of one query on a store in the data directory `data`, read
    on a connection of its own that writes nothing (also while the server
    runs: it reads one snapshot)."""
    path = os.path.join(data, name)
    with contextlib.closing(sqlite3.connect(f"file:{path}?mode=ro", uri=True)) as db:
        return db.execute(sql, args).fetchall()


@contextlib.contextmanager
def data_dir(prefix):
    """For a `with` block: the path of a data directory not made yet, in a
    new temporary folder that the block's end removes with all in it."""
    with tempfile.TemporaryDirectory(prefix=prefix) as tmp:
        yield os.path.join(tmp, "data")


@contextlib.contextmanager
def server_on(test, data, stop=signal.SIGINT, status=0):
    """For a `with` block: a server started on the data directory `data`.
    The block's end, also by an exception, sends it `stop` and fails `test`
    unless it exits with `status` (a negative one: the signal that ended it)."""
    server = Server(ephemeral=False, data_dir=data).start()
    try:
        yield server
    finally:
        test.assertEqual(server.stop(stop), status)
        server.tmp.cleanup()


SQS_COUNTS = ["ApproximateNumberOfMessages", "ApproximateNumberOfMessagesNotVisible",
              "ApproximateNumberOfMessagesDelayed"]


def sqs_counts(sqs, url, asked=SQS_COUNTS):
    """A queue's visible, in-flight and delayed messages by GetQueueAttributes
    of the attribute names `asked` (["All"]: read out of all of them)."""
    a = sqs.get_queue_attributes(QueueUrl=url, AttributeNames=asked)["Attributes"]
    return tuple(int(a[n]) for n in SQS_COUNTS)


def wait_for(test, condition, what, bound=180):
    """Waits until `condition()` holds, failing the test after `bound`
    seconds: for background work whose end a test observes."""
    deadline = time.monotonic() + bound
    while not condition():
        if time.monotonic() > deadline:
            test.fail(f"not within {bound} s: {what}")
        time.sleep(0.05)  # the interval between two looks


def start_in_threads(target, args_list):
    """Starts target(*args) for each args on a thread of its own; returns a
    function that waits for them all and raises the first exception one of
    them raised: a failed assertion on a thread is otherwise only printed,
    and the test would pass."""
    raised = []

    def run(*args):
        try:
            target(*args)
        except BaseException as e:  # handed to the thread that joins
            raised.append(e)

    threads = [threading.Thread(target=run, args=args) for args in args_list]
    for t in threads:
        t.start()

    def join():
        for t in threads:
            t.join()
        if raised:
            raise raised[0]
    return join


def in_threads(target, args_list):
    """Runs target(*args) for each args on a thread of its own; returns once all are done."""
    threads = [threading.Thread(target=target, args=args) for args in args_list]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def write_each_service(server, tag, at_once=False, template=PROBE_STACK):
    """One small write of every service, one after the other or all at once;
    the ones that failed, with why. The DynamoDB table "probe" must exist."""
    import botocore.exceptions

    failed = {}
    sqs, s3, cfn = server.client("sqs"), server.client("s3"), server.client("cloudformation")
    writes = {
        "ssm": lambda: server.client("ssm").put_parameter(Name=f"/probe/{tag}", Value="v", Type="String"),
        "iam": lambda: server.client("iam").create_user(UserName=f"probe-{tag}"),
        "sqs": lambda: sqs.send_message(QueueUrl=sqs.create_queue(QueueName="probe")["QueueUrl"], MessageBody=tag),
        "s3": lambda: (s3.create_bucket(Bucket=f"probe-{tag}"), s3.put_object(Bucket=f"probe-{tag}", Key="k", Body=b"v")),
        "dynamodb": lambda: server.client("dynamodb").put_item(TableName="probe", Item={"pk": {"S": tag}}),
        "cloudformation": lambda: cfn.create_stack(StackName=f"probe-{tag}", TemplateBody=template),
    }
    lock = threading.Lock()

    def one(name, write):
        try:
            write()
        except botocore.exceptions.ClientError as e:
            with lock:
                failed[name] = (e.response["ResponseMetadata"]["HTTPStatusCode"], e.response["Error"]["Message"])

    if at_once:
        in_threads(one, writes.items())
    else:
        for item in writes.items():
            one(*item)
    if "cloudformation" not in failed:
        status = cfn.describe_stacks(StackName=f"probe-{tag}")["Stacks"][0]["StackStatus"]
        if status != "CREATE_COMPLETE":
            failed["cloudformation"] = status
    return failed


@unittest.skipUnless(sys.platform.startswith("linux") and hasattr(os, "geteuid") and os.geteuid() == 0,
                     "needs root on Linux to mount a small tmpfs as a full disk")
class SmallDiskTestCase(unittest.TestCase):
    """Each test gets `self.data_dir` on a file system of its own of DISK_SIZE,
    and `start()` (re)starts one server on it with a space reserve of
    RESERVE_MIB (None: the server's default)."""
    DISK_SIZE = "24m"
    RESERVE_MIB = "8"
    SERVER_ENV = None

    def setUp(self):
        self.running = None
        self.mount_point = mount_small_disk(self, self.DISK_SIZE, "velk-full-")
        self.data_dir = os.path.join(self.mount_point, "data")

    def tearDown(self):
        if self.running:
            self.running.close()
        subprocess.run(["umount", self.mount_point], check=False)
        os.rmdir(self.mount_point)

    def start(self):
        if self.running:
            self.running.close()
        reserve = ["--disk-reserve", self.RESERVE_MIB] if self.RESERVE_MIB else []
        self.running = Server(*reserve, ephemeral=False, data_dir=self.data_dir, env=self.SERVER_ENV).start()
        return self.running


class BothStores:
    """A mixin for a unittest.TestCase: runs its `check_mode(server)` on a
    server with a data directory and on an ephemeral one."""

    def test_on_disk(self):
        with tempfile.TemporaryDirectory(prefix="velk-reads-") as tmp:
            with Server(ephemeral=False, data_dir=os.path.join(tmp, "data")) as server:
                self.check_mode(server)

    def test_ephemeral(self):
        with Server() as server:
            self.check_mode(server)


def run_beside(readers, writers, stop):
    """Starts the reader and writer threads; once every writer is done, sets
    `stop` and waits for the readers."""
    for t in readers + writers:
        t.start()
    for t in writers:
        t.join()
    stop.set()
    for t in readers:
        t.join()
