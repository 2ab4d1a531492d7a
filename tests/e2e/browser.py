"""A headless Chromium for page tests, driven over its DevTools protocol with
a small WebSocket client of our own (no package beyond the standard library).

Chromium runs on a private profile in a process group of its own and is
stopped by that group. Waits are on conditions in the page (checked by the
page itself), bounded by a generous overall timeout; nothing sleeps to
synchronise."""
import base64
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import urllib.request

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser") or shutil.which("google-chrome")
TIMEOUT = 60


class WebSocket:
    """A client WebSocket (RFC 6455) over a plain socket: text frames out,
    whole messages in."""

    def __init__(self, url, timeout=TIMEOUT):
        m = re.match(r"ws://([^/:]+):(\d+)(/.*)", url)
        host, port, path = m.group(1), int(m.group(2)), m.group(3)
        self.sock = socket.create_connection((host, port), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n")
                          .encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise ConnectionError("DevTools closed the connection during the handshake")
            head += chunk
        head, self.buffer = head.split(b"\r\n\r\n", 1)
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise ConnectionError(head.decode(errors="replace"))

    def send(self, text):
        payload = text.encode()
        header = bytearray([0x81])
        n = len(payload)
        if n < 126:
            header.append(0x80 | n)
        elif n < 65536:
            header.append(0x80 | 126)
            header += n.to_bytes(2, "big")
        else:
            header.append(0x80 | 127)
            header += n.to_bytes(8, "big")
        mask = os.urandom(4)
        header += mask
        self.sock.sendall(bytes(header) + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def _read(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(1 << 16)
            if not chunk:
                raise ConnectionError("DevTools closed the connection")
            self.buffer += chunk
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def receive(self):
        message = b""
        while True:
            b0, b1 = self._read(2)
            n = b1 & 0x7F
            if n == 126:
                n = int.from_bytes(self._read(2), "big")
            elif n == 127:
                n = int.from_bytes(self._read(8), "big")
            payload = self._read(n)
            opcode = b0 & 0x0F
            if opcode == 8:
                raise ConnectionError("DevTools closed the WebSocket")
            if opcode in (9, 10):
                continue
            message += payload
            if b0 & 0x80:
                return message.decode()

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


class Session:
    """One DevTools connection: commands out, the events that come between
    their answers kept in order."""

    def __init__(self, url):
        self.ws = WebSocket(url)
        self.next_id = 0
        self.events = []

    def call(self, method, **params):
        self.next_id += 1
        ident = self.next_id
        self.ws.send(json.dumps({"id": ident, "method": method, "params": params}))
        while True:
            message = json.loads(self.ws.receive())
            if message.get("id") == ident:
                if "error" in message:
                    raise RuntimeError(f"{method}: {message['error']}")
                return message.get("result", {})
            if "method" in message:
                self.events.append(message)

    def wait_until(self, done):
        """Reads events until `done(events)` returns something truthy, and
        returns it (bounded by the socket's timeout)."""
        while True:
            got = done(self.events)
            if got:
                return got
            message = json.loads(self.ws.receive())
            if "method" in message:
                self.events.append(message)

    def close(self):
        self.ws.close()


class Browser(Session):
    """One headless Chromium with one page."""

    def __init__(self, output_dir, extra_args=()):
        """`extra_args`: more Chromium switches, such as
        `--host-resolver-rules=MAP evil.test 127.0.0.1` (a name rebound to
        this machine)."""
        self.output_dir = output_dir
        os.makedirs(output_dir, exist_ok=True)
        self.profile = tempfile.TemporaryDirectory(prefix="velk-chromium-")
        args = [CHROMIUM, "--headless=new", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
                "--disable-extensions", "--disable-background-networking", "--disable-sync",
                f"--user-data-dir={self.profile.name}", "--remote-debugging-address=127.0.0.1",
                "--remote-debugging-port=0", "--window-size=1400,900", *extra_args, "about:blank"]
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            args.insert(1, "--no-sandbox")
        self.log = open(os.path.join(output_dir, "chromium.log"), "wb")
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
        port = None
        for line in self.proc.stderr:
            self.log.write(line)
            m = re.search(rb"DevTools listening on ws://127\.0\.0\.1:(\d+)/", line)
            if m:
                port = int(m.group(1))
                break
        if port is None:
            self.stop()
            raise RuntimeError("Chromium did not start its DevTools endpoint")
        threading.Thread(target=self._drain, daemon=True).start()
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=TIMEOUT) as r:
            targets = json.load(r)
        page = next(t for t in targets if t.get("type") == "page")
        self.devtools_port = port
        Session.__init__(self, page["webSocketDebuggerUrl"])
        self.call("Page.enable")
        self.call("Runtime.enable")

    def _drain(self):
        for line in self.proc.stderr:
            self.log.write(line)

    def browser_session(self):
        """A connection to the browser itself, which hears of every target
        (popups, frames) and of downloads."""
        with urllib.request.urlopen(f"http://127.0.0.1:{self.devtools_port}/json/version", timeout=TIMEOUT) as r:
            return Session(json.load(r)["webSocketDebuggerUrl"])

    def script_errors(self):
        return [e["params"] for e in self.events if e["method"] == "Runtime.exceptionThrown"]

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, awaitPromise=True, returnByValue=True)
        if "exceptionDetails" in result:
            raise RuntimeError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def wait_for(self, condition, timeout_ms=TIMEOUT * 1000):
        """Resolves once the JavaScript expression `condition` is truthy in
        the page (the page re-checks it on every DOM change and every
        animation frame); fails after the overall timeout."""
        return self.evaluate(condition_promise(condition, timeout_ms))

    def wait_event(self, method, since):
        """Returns the first event named `method` received after event
        number `since`, reading the connection until it comes (bounded by
        the socket's timeout)."""
        return self.wait_until(lambda events: next((e for e in events[since:] if e["method"] == method), None))

    def navigate(self, url):
        since = len(self.events)
        result = self.call("Page.navigate", url=url)
        if "errorText" in result and result["errorText"]:
            raise RuntimeError(f"navigation to {url} failed: {result['errorText']}")
        # A new document is ready once its load event has fired; a fragment
        # change stays in the same document.
        if result.get("loaderId"):
            self.wait_event("Page.loadEventFired", since)
        else:
            self.wait_event("Page.navigatedWithinDocument", since)
        self.wait_for(f"location.href === {json.dumps(url)} && document.readyState === 'complete'")

    def click(self, text, scope="document"):
        """Clicks the first button or link whose visible text is `text`."""
        found = self.evaluate(f"""(() => {{
            const el = [...{scope}.querySelectorAll('button, a')].find(e => e.textContent.trim() === {json.dumps(text)});
            if (!el) return false;
            el.click();
            return true;
        }})()""")
        if not found:
            raise AssertionError(f"no control labelled {text!r}")

    def screenshot(self, name):
        data = self.call("Page.captureScreenshot", format="png")["data"]
        with open(os.path.join(self.output_dir, name + ".png"), "wb") as f:
            f.write(base64.b64decode(data))

    def stop(self):
        if getattr(self, "ws", None):
            self.ws.close()
        stop_group(self.proc)
        self.log.close()
        self.profile.cleanup()


def condition_promise(condition, timeout_ms):
    """A JavaScript promise that resolves once the expression `condition` is
    truthy in the document, re-checked on every DOM change and every 50 ms,
    and fails after `timeout_ms`."""
    return f"""new Promise((resolve, reject) => {{
        const check = () => {{ try {{ return !!({condition}); }} catch (e) {{ return false; }} }};
        if (check()) return resolve(true);
        const observer = new MutationObserver(() => {{ if (check()) {{ observer.disconnect(); resolve(true); }} }});
        observer.observe(document, {{ subtree: true, childList: true, characterData: true, attributes: true }});
        const tick = () => {{ if (check()) {{ observer.disconnect(); resolve(true); }} else setTimeout(tick, 50); }};
        setTimeout(tick, 50);
        setTimeout(() => {{ observer.disconnect(); reject(new Error("timed out waiting for: " + {json.dumps(condition)})); }}, {timeout_ms});
    }})"""


def stop_group(proc):
    """Stops a browser started in a process group of its own: the group is
    asked to end, then killed if it has not within the timeout."""
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            proc.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
