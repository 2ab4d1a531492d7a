#!/usr/bin/env python3
"""Holds what README.md and CONTRIBUTING.md say of this tree and of Debian 12
to what the tree and Debian's package lists show:

- CONTRIBUTING's paragraph on the label `unit` names exactly the Python
  checks that `ctest -N -L unit` lists in the build (and, where it counts
  them, gives their number);
- wherever either file names a Debian package with a version (`awscli`
  2.9.19), that version begins Debian 12's version of the package, as
  apt-cache policy lists it;
- each "Node.js N or later" is the floor of the JavaScript clients pinned by
  tests/e2e/js/package-lock.json, and scripts/check_node_version (which
  scripts/setup runs) warns of a node below that floor, naming both, and is
  silent at the floor;
- what velk says of the SQS clients holds wherever it is said: the first
  botocore that speaks SQS's JSON protocol is the one
  scripts/check_python_clients judges by, in the README and in SQS's own
  answer to a query-protocol call (src/services/sqs/service.cpp), whose
  Debian package versions are held to Debian 12's as the files' are, and
  every sentence that names Debian 12's awscli says it is a CLI version 2;
- the sentences that name a route's 5,000 cookies give them the route's 502,
  never a 500;
- every sentence that says boto3 or botocore reads (or ignores)
  `AWS_ENDPOINT_URL` names the first botocore that reads it, the one
  scripts/check_python_clients names (FIRST_ENDPOINT_URL_BOTOCORE);
- the README's sentence on a header value with a control byte says what
  each HTTP version does, and velk-server, started here, does that: the
  status HTTP/1.1 answers, the error code HTTP/2 resets the stream with,
  and, where it says so, the next stream of that connection served.

    readme_claims_check.py BUILD_DIR ROOT SERVER   the check (ctest: readme.claims)
    readme_claims_check.py --self-test             the check finds a stale list, count, version, floor and claim

Exits 77 (reported Skipped) when apt-cache knows none of the packages the
files name with a version: without package lists nothing can be compared
(the other claims are checked all the same, and fail it).
"""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "e2e"))
from h2frames import PREFACE, frame, header_block_frames, plain_field, plain_string  # noqa: E402

SKIP_STATUS = 77
NUMBER_WORDS = {w: i for i, w in enumerate(
    "zero one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen".split())}
# A Python check's name: `layers.rules`, `readme.setup_options_self_test`.
CHECK_NAME = re.compile(r"`([a-z0-9_]+\.[a-z0-9_]+)`")
# "`awscli` 2.9.19", "`python3-boto3` 1.26.27", "`nodejs` 18".
PACKAGE_VERSION = re.compile(r"`([a-z0-9][a-z0-9.+-]+)`\s+(\d+(?:\.\d+)*)\b")
NODE_FLOOR = re.compile(r"Node\.js\s+(\d+)\s+or\s+later")
# "Debian 12's python3-botocore 1.29.27" in a message, without backticks.
DEBIAN_PACKAGE_VERSION = re.compile(r"Debian 12's ([a-z0-9][a-z0-9.+-]+) (\d+(?:\.\d+)*)\b")
# The first botocore of SQS's JSON protocol, as scripts/check_python_clients has it.
FIRST_JSON_BOTOCORE = re.compile(r'^FIRST_JSON_BOTOCORE = "([0-9.]+)"$', re.M)
# Sentences that name a thing, and what each of them must and must not say.
SENTENCE_CLAIMS = [
    (re.compile(r"Debian 12's `?awscli`?"), re.compile(r"CLI\s+version\s+2"), None,
     "names Debian 12's awscli without saying it is a CLI version 2"),
    (re.compile(r"5,000\s+cookies"), re.compile(r"\b502\b"), re.compile(r"\b500\b"),
     "gives a route's 5,000 cookies another answer than the route's 502"),
]
# The first botocore that reads AWS_ENDPOINT_URL, as scripts/check_python_clients has it.
FIRST_ENDPOINT_URL_BOTOCORE = re.compile(r'^FIRST_ENDPOINT_URL_BOTOCORE = "([0-9.]+)"$', re.M)
# A sentence that says what boto3 or botocore does with the variable.
ENDPOINT_VARIABLE = re.compile(r"\b(?:boto3|botocore)\b")
ENDPOINT_VARIABLE_NAMED = re.compile(r"AWS_ENDPOINT_URL\b|\bthe variable\b")
ENDPOINT_VARIABLE_VERB = re.compile(r"\b(?:reads?|honou?rs?|ignores?)\b")
# A botocore named as a bound: "botocore before 1.31.0", "botocore 1.31.0 or later", "from botocore 1.31.0 on".
BOTOCORE_BOUND = re.compile(r"botocore (?:before|from) (\d+(?:\.\d+)+)|botocore (\d+(?:\.\d+)+) or later"
                            r"|from botocore (\d+(?:\.\d+)+) on")
# The README's sentence on control bytes in header values, and what it says
# of each HTTP version: HTTP/1.1's status, HTTP/2's error code.
CONTROL_BYTE_SENTENCE = re.compile(r"^A header value with a control byte")
HTTP1_CLAIM = re.compile(r"over HTTP/1\.1[^,;]*?\b([1-5]\d\d)\b")
HTTP2_CLAIM = re.compile(r"over HTTP/2[^,;]*?\breset with `?([A-Z_]+)`?")
HTTP2_GOES_ON = re.compile(r"connection's other streams are served")
# HTTP/2 error codes (RFC 9113 §7).
H2_ERRORS = ["NO_ERROR", "PROTOCOL_ERROR", "INTERNAL_ERROR", "FLOW_CONTROL_ERROR", "SETTINGS_TIMEOUT",
             "STREAM_CLOSED", "FRAME_SIZE_ERROR", "REFUSED_STREAM", "CANCEL", "COMPRESSION_ERROR",
             "CONNECT_ERROR", "ENHANCE_YOUR_CALM", "INADEQUATE_SECURITY", "HTTP_1_1_REQUIRED"]
# Header values the sentence is about (control bytes, those it names among
# them), and one it leaves served (a tab inside a value).
CONTROL_BYTE_VALUES = [b"a\x01b", b"a\x00b", b"a\rb", b"a\nb", b"a\x1fb", b"a\x7fb"]
TAB_INSIDE = b"a\tb"
# Debian 12's archive lines in apt-cache policy, on whatever mirror.
BOOKWORM = re.compile(r"\bbookworm(?:-security|-updates)?/")


def unit_paragraph(contributing):
    """The paragraph that begins "The label `unit` covers"."""
    for paragraph in re.split(r"\n\s*\n", contributing):
        if paragraph.lstrip().startswith("The label `unit` covers"):
            return paragraph
    return None


def count_claims(text):
    """The numbers given for "N Python checks" / "N quick Python checks", and
    for "out of N"."""
    found = []
    for word in re.findall(r"\b(\w+)\s+(?:quick\s+)?Python\s+checks\b", text):
        if word.isdigit():
            found.append((word, int(word)))
        elif word.lower() in NUMBER_WORDS:
            found.append((word, NUMBER_WORDS[word.lower()]))
    found += [(f"out of {n}", int(n)) for n in re.findall(r"\bout\s+of\s+(\d+)\b", text)]
    return found


def unit_check_problems(contributing, python_checks):
    paragraph = unit_paragraph(contributing)
    if paragraph is None:
        return ["CONTRIBUTING.md has no paragraph beginning \"The label `unit` covers\""]
    named = set(CHECK_NAME.findall(paragraph))
    out = [f"`ctest -L unit` runs {name}, which CONTRIBUTING's paragraph on the label does not name"
           for name in sorted(python_checks - named)]
    out += [f"CONTRIBUTING names {name} among the unit checks, which `ctest -N -L unit` does not list"
            for name in sorted(named - python_checks)]
    out += [f"CONTRIBUTING says '{said}' of the Python checks; `ctest -N -L unit` lists {len(python_checks)}"
            for said, n in count_claims(contributing) if n != len(python_checks)]
    return out


def python_unit_checks(build_dir):
    listed = subprocess.run(["ctest", "--test-dir", build_dir, "-N", "-L", "unit", "--show-only=json-v1"],
                            capture_output=True, text=True, check=True, timeout=120).stdout
    return {t["name"] for t in json.loads(listed).get("tests", [])
            if t.get("command") and os.path.basename(t["command"][0]).startswith("python")}


def package_claims(text):
    return [(m.group(1), m.group(2)) for m in PACKAGE_VERSION.finditer(text)]


def debian_versions(policy):
    """{package: [versions]} from apt-cache policy's output, only those that
    a Debian 12 archive offers (not what another repository installed)."""
    versions, package, current = {}, None, None
    for line in policy.splitlines():
        if line and not line.startswith(" ") and line.endswith(":"):
            package = line[:-1]
            continue
        m = re.match(r"^\s+(?:\*\*\*\s+)?(\S+)\s+-?\d+$", line)
        if m:
            current = m.group(1)
            continue
        if package and current and BOOKWORM.search(line):
            versions.setdefault(package, [])
            if current not in versions[package]:
                versions[package].append(current)
    return versions


def upstream(version):
    """'1.29.27+repack-1' -> [1, 29, 27]; '2:1.2' -> [1, 2]."""
    version = version.split(":", 1)[-1]
    return [int(n) for n in re.findall(r"\d+", re.split(r"[+~-]", version, maxsplit=1)[0])]


def version_problems(claims, versions, where):
    out = []
    for package, said in claims:
        if package not in versions:
            continue
        want = [int(n) for n in said.split(".")]
        if not any(upstream(v)[:len(want)] == want for v in versions[package]):
            out.append(f"{where} says `{package}` {said}; Debian 12 has {', '.join(versions[package])}")
    return out


def sentences(text):
    """The sentences of a text, white space made single spaces."""
    flat = " ".join(text.split())
    return re.split(r"(?<=[.!?])\s+(?=[A-Z(`\"])", flat)


def sentence_problems(text, where):
    out = []
    for sentence in sentences(text):
        for names, must, must_not, fault in SENTENCE_CLAIMS:
            if names.search(sentence) and (not must.search(sentence) or (must_not and must_not.search(sentence))):
                out.append(f"{where} {fault}: {sentence[:200]}")
    return out


def message_text(source):
    """A C++ source with its adjacent string literals joined, so that a
    message split over lines reads as one."""
    return re.sub(r'"\s*\n\s*"', "", source)


def first_json_botocore_problems(first, texts):
    """Each text names the first botocore of SQS's JSON protocol as `first`."""
    out = []
    for where, text, pattern in texts:
        found = re.findall(pattern, " ".join(text.split()))
        if not found:
            out.append(f"{where} does not name the first botocore of SQS's JSON protocol ({pattern})")
        out += [f"{where} names botocore {v} as the first of SQS's JSON protocol; scripts/check_python_clients "
                f"judges by {first}" for v in found if v != first]
    return out


def endpoint_variable_problems(text, first, other_bounds, where):
    """Each sentence that says what boto3 or botocore does with
    AWS_ENDPOINT_URL names botocore `first` as the bound, and no other
    (`other_bounds` are those of other claims, such as SQS's JSON protocol)."""
    out = []
    prose = re.sub(r"^```.*?^```", "", text, flags=re.S | re.M)
    for sentence in (s for paragraph in re.split(r"\n\s*\n", prose) for s in sentences(paragraph)):
        if not (ENDPOINT_VARIABLE.search(sentence) and ENDPOINT_VARIABLE_NAMED.search(sentence)
                and ENDPOINT_VARIABLE_VERB.search(sentence)):
            continue
        bounds = [next(v for v in m.groups() if v) for m in BOTOCORE_BOUND.finditer(sentence)]
        if first not in bounds:
            out.append(f"{where} says what boto3 does with AWS_ENDPOINT_URL without naming botocore {first}, the "
                       f"first that reads it: {sentence[:200]}")
        out += [f"{where} names botocore {v} as a bound where scripts/check_python_clients has {first} as the first "
                f"that reads AWS_ENDPOINT_URL: {sentence[:200]}" for v in bounds if v != first and v not in other_bounds]
    return out


def control_byte_sentence(text):
    found = [s for s in sentences(text) if CONTROL_BYTE_SENTENCE.search(s)]
    return found[0] if found else None


def control_byte_problems(sentence, observed, where):
    """What the sentence says of each HTTP version, against what the server
    did: `observed` holds, per version, {value: what happened}, and under
    "HTTP/2 next stream" whether that connection served one more stream."""
    if sentence is None:
        return [f"{where} has no sentence beginning \"A header value with a control byte\""]
    out = []
    h1, h2 = HTTP1_CLAIM.search(sentence), HTTP2_CLAIM.search(sentence)
    if not h1:
        out.append(f"{where}'s control-byte sentence does not say what HTTP/1.1 answers: {sentence}")
    if not h2:
        out.append(f"{where}'s control-byte sentence does not say how HTTP/2 resets the stream: {sentence}")
    for version, claim, said in (("HTTP/1.1", h1, h1 and f"status {h1.group(1)}"),
                                 ("HTTP/2", h2, h2 and f"reset {h2.group(1)}")):
        if not claim:
            continue
        for value, did in observed[version].items():
            if value == TAB_INSIDE:
                if did != "status 200":
                    out.append(f"{where} says a tab inside a header value is served; over {version} velk-server "
                               f"answered {value!r} with {did}")
            elif did != said:
                out.append(f"{where} says a control byte in a header value gets {said} over {version}; "
                           f"velk-server answered {value!r} with {did}")
    if h2 and HTTP2_GOES_ON.search(sentence) and not observed["HTTP/2 next stream"]:
        out.append(f"{where} says the connection's other streams are served; after the reset velk-server served "
                   "none")
    return out


def h2_frames(data):
    """(type, stream, payload) of each whole frame in `data`, and what is left."""
    out, i = [], 0
    while i + 9 <= len(data):
        n = int.from_bytes(data[i:i + 3], "big")
        if i + 9 + n > len(data):
            break
        out.append((data[i + 3], int.from_bytes(data[i + 5:i + 9], "big") & 0x7FFFFFFF, data[i + 9:i + 9 + n]))
        i += 9 + n
    return out, data[i:]


def observe_control_bytes(server):
    """Requests with each header value of CONTROL_BYTE_VALUES and TAB_INSIDE,
    over both HTTP versions, to a velk-server started here: what each got."""
    proc = subprocess.Popen([server, "--ephemeral", "--port", "0"], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    try:
        port = None
        for line in proc.stdout:
            m = re.search(r"velk listening on http://127\.0\.0\.1:(\d+)", line)
            if m:
                port = int(m.group(1))
                break
        if port is None:
            raise RuntimeError(f"{server} stopped before it listened (status {proc.wait()})")
        health = b"/velk-api/health"
        observed = {"HTTP/1.1": {}, "HTTP/2": {}}
        for value in CONTROL_BYTE_VALUES + [TAB_INSIDE]:
            with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
                s.sendall(b"GET " + health + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nX-V: " + value +
                          b"\r\n\r\n")
                head = b""
                while b"\r\n" not in head and (chunk := s.recv(4096)):
                    head += chunk
            m = re.match(rb"HTTP/1\.1 (\d{3}) ", head)
            observed["HTTP/1.1"][value] = f"status {m.group(1).decode()}" if m else f"no answer ({head[:40]!r})"
        # HTTP/2: one connection, a stream per value, then one more without
        # any, each read to its answer (a HEADERS frame or a RST_STREAM).
        with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
            def block(extra):
                return (b"\x82\x86\x04" + plain_string(health) + b"\x01" + plain_string(f"127.0.0.1:{port}".encode())
                        + extra)
            s.sendall(PREFACE + frame(0x4, 0, 0))
            pending = b""

            def answer(sid, extra):
                nonlocal pending
                s.sendall(header_block_frames(sid, block(extra)))
                while True:
                    frames, pending = h2_frames(pending)
                    for kind, stream, payload in frames:
                        if stream == sid and kind == 0x3:
                            code = int.from_bytes(payload[:4], "big")
                            return f"reset {H2_ERRORS[code] if code < len(H2_ERRORS) else code}"
                        if stream == sid and kind == 0x1:
                            # :status 200 is static entry 8, which nghttp2 sends indexed.
                            return "status 200" if payload[:1] == b"\x88" else f"headers {payload[:8].hex()}"
                        if kind == 0x7:
                            return f"GOAWAY {payload[4:8].hex()}"
                    chunk = s.recv(65536)
                    if not chunk:
                        return "connection closed"
                    pending += chunk
            sid = 1
            for value in CONTROL_BYTE_VALUES + [TAB_INSIDE]:
                observed["HTTP/2"][value] = answer(sid, plain_field(b"x-v", value))
                sid += 2
            observed["HTTP/2 next stream"] = answer(sid, b"") == "status 200"
        return observed
    finally:
        proc.terminate()
        proc.wait(60)


def lock_floor(lock):
    """The oldest Node.js major every locked package's engines range lets in."""
    floor = 0
    for entry in lock.get("packages", {}).values():
        spec = (entry.get("engines") or {}).get("node") if isinstance(entry.get("engines"), dict) else None
        if not isinstance(spec, str):
            continue
        lows = [int(m.group(0)) if (m := re.search(r"\d+", alt)) else 0 for alt in spec.split("||")]
        floor = max(floor, min(lows))
    return floor


def floor_problems(text, floor, where):
    return [f"{where} says Node.js {n} or later; the pinned JavaScript clients declare {floor}"
            for n in NODE_FLOOR.findall(text) if int(n) != floor]


def setup_warning_problems(root, floor):
    """scripts/check_node_version under a node that reports the version
    below the floor, and the floor itself."""
    real = shutil.which("node")
    if real is None:
        print("readme.claims: no node here; scripts/check_node_version not run", file=sys.stderr)
        return []
    out = []
    lock = os.path.join(root, "tests", "e2e", "js", "package-lock.json")
    with tempfile.TemporaryDirectory() as tmp:
        for have, warns in ((f"{floor - 2}.20.4", True), (f"{floor}.0.0", False)):
            with open(os.path.join(tmp, "node"), "w") as f:
                f.write(f'#!/bin/sh\n[ "$1" = --version ] && {{ echo v{have}; exit 0; }}\nexec {real} "$@"\n')
            os.chmod(os.path.join(tmp, "node"), 0o755)
            done = subprocess.run(["bash", os.path.join(root, "scripts", "check_node_version"), lock],
                                  env={**os.environ, "PATH": tmp + os.pathsep + os.environ.get("PATH", "")},
                                  capture_output=True, text=True, timeout=60)
            if done.returncode != 0:
                out.append(f"scripts/check_node_version failed under node {have}: {done.stderr}")
            elif warns and not (f"Node.js {have}" in done.stderr and f"Node.js {floor} " in done.stderr):
                out.append(f"scripts/check_node_version under node {have} does not warn naming {have} and {floor}: "
                           f"{done.stderr!r}")
            elif not warns and done.stderr:
                out.append(f"scripts/check_node_version under node {have} warns: {done.stderr!r}")
    return out


def self_test():
    contributing = ("# x\n\nThe label `unit` covers the programs and six quick Python checks: `a.one`\n"
                    "(`tests/a.py`) and `b.two`; it reports \"out of 2\".\n")
    found = unit_check_problems(contributing, {"a.one", "c.three"})
    expected = ["`ctest -L unit` runs c.three, which CONTRIBUTING's paragraph on the label does not name",
                "CONTRIBUTING names b.two among the unit checks, which `ctest -N -L unit` does not list",
                "CONTRIBUTING says 'six' of the Python checks; `ctest -N -L unit` lists 2"]
    policy = ("awscli:\n  Installed: (none)\n  Candidate: 2.9.19-1\n  Version table:\n     2.9.19-1 500\n"
              "        500 http://deb.debian.org/debian bookworm/main amd64 Packages\n"
              "nodejs:\n  Installed: 20.20.2-1nodesource1\n  Candidate: 20.20.2-1nodesource1\n  Version table:\n"
              " *** 20.20.2-1nodesource1 100\n        100 /var/lib/dpkg/status\n"
              "     18.20.4+dfsg-1~deb12u3 500\n        500 http://deb.debian.org/debian-security "
              "bookworm-security/main amd64 Packages\n")
    versions = debian_versions(policy)
    readme = "Debian's `awscli` 2.9.19 and `awscli` 1.29, `nodejs` 18 not `nodejs` 20, `velk` 1.0; Node.js 18 or later"
    found += version_problems(package_claims(readme), versions, "README")
    expected += ["README says `awscli` 1.29; Debian 12 has 2.9.19-1",
                 "README says `nodejs` 20; Debian 12 has 18.20.4+dfsg-1~deb12u3"]
    lock = {"packages": {"": {}, "a": {"engines": {"node": ">=20.0.0"}},
                         "b": {"engines": {"node": "^12.22.0 || ^14.17.0 || >=16.0.0"}}, "c": {"engines": ["x"]}}}
    found += floor_problems(readme, lock_floor(lock), "README")
    expected += ["README says Node.js 18 or later; the pinned JavaScript clients declare 20"]
    source = ('"such as botocore 1.29 (Debian 12\'s awscli "\n   "and python3-boto3). Debian 12\'s "\n'
              '    "python3-botocore 1.29.27 under it."')
    message = message_text(source)
    found += sentence_problems(message, "sqs")
    expected += ["sqs names Debian 12's awscli without saying it is a CLI version 2: \"such as botocore 1.29 "
                 "(Debian 12's awscli and python3-boto3)."]
    found += version_problems([(m.group(1), m.group(2)) for m in DEBIAN_PACKAGE_VERSION.finditer(message)],
                              {"python3-botocore": ["1.29.20+repack-1"]}, "sqs")
    expected += ["sqs says `python3-botocore` 1.29.27; Debian 12 has 1.29.20+repack-1"]
    found += sentence_problems("Fields of a function that sets 5,000 cookies get a 500 over HTTP/2. A route's "
                               "5,000 cookies are a 502. Debian 12's `awscli` 2.9.19 (a CLI version 2).", "README")
    expected += ["README gives a route's 5,000 cookies another answer than the route's 502: Fields of a function "
                 "that sets 5,000 cookies get a 500 over HTTP/2."]
    found += first_json_botocore_problems("1.31.81", [("README", "the first botocore is\n1.31.80.",
                                                       r"first botocore is ([0-9.]*[0-9])"),
                                                      ("sqs", "no version", r"botocore before ([0-9.]*[0-9])")])
    expected += ["README names botocore 1.31.80 as the first of SQS's JSON protocol; scripts/check_python_clients "
                 "judges by 1.31.81",
                 "sqs does not name the first botocore of SQS's JSON protocol (botocore before ([0-9.]*[0-9]))"]
    found += endpoint_variable_problems(
        "Its commands and boto3 honour the variable from botocore 1.31.0 on.\n\nboto3 reads `AWS_ENDPOINT_URL`. "
        "A botocore before 1.30.0 ignores AWS_ENDPOINT_URL, as botocore 1.31.0 or later does not. "
        "A botocore before 1.31.81 ignores `AWS_ENDPOINT_URL`, unlike botocore 1.31.0 or later.\n\n```python\n"
        "boto3.client('sqs')  # reads AWS_ENDPOINT_URL\n```\n", "1.31.0", {"1.31.81"},
        "README")
    expected += ["README says what boto3 does with AWS_ENDPOINT_URL without naming botocore 1.31.0, the first that "
                 "reads it: boto3 reads `AWS_ENDPOINT_URL`.",
                 "README names botocore 1.30.0 as a bound where scripts/check_python_clients has 1.31.0 as the first "
                 "that reads AWS_ENDPOINT_URL: A botocore before 1.30.0 ignores AWS_ENDPOINT_URL, as botocore 1.31.0 "
                 "or later does not."]
    served = {"HTTP/1.1": {b"a\x01b": "status 400", TAB_INSIDE: "status 200"},
              "HTTP/2": {b"a\x01b": "reset PROTOCOL_ERROR", TAB_INSIDE: "status 200"}, "HTTP/2 next stream": True}
    sentence = ("A header value with a control byte is refused: over HTTP/1.1 the request is answered 400, over "
                "HTTP/2 its stream is reset with `PROTOCOL_ERROR`, and the connection's other streams are served.")
    found += control_byte_problems(sentence, served, "README")
    found += control_byte_problems("A header value with a control byte is refused with 400 by the HTTP layer.",
                                   served, "README")
    expected += ["README's control-byte sentence does not say what HTTP/1.1 answers: A header value with a control "
                 "byte is refused with 400 by the HTTP layer.",
                 "README's control-byte sentence does not say how HTTP/2 resets the stream: A header value with a "
                 "control byte is refused with 400 by the HTTP layer."]
    found += control_byte_problems(sentence, {"HTTP/1.1": {b"a\x01b": "status 400", TAB_INSIDE: "status 400"},
                                              "HTTP/2": {b"a\x01b": "status 200"}, "HTTP/2 next stream": False},
                                   "README")
    expected += ["README says a tab inside a header value is served; over HTTP/1.1 velk-server answered b'a\\tb' "
                 "with status 400",
                 "README says a control byte in a header value gets reset PROTOCOL_ERROR over HTTP/2; velk-server "
                 "answered b'a\\x01b' with status 200",
                 "README says the connection's other streams are served; after the reset velk-server served none"]
    found += control_byte_problems(None, served, "README")
    expected += ['README has no sentence beginning "A header value with a control byte"']
    if found != expected:
        print("self-test: expected\n  " + "\n  ".join(expected) + "\ngot\n  " + "\n  ".join(found), file=sys.stderr)
        return 1
    return 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    build_dir, root, server = argv[1], argv[2], argv[3]
    texts = {}
    for name in ("README.md", "CONTRIBUTING.md"):
        with open(os.path.join(root, name), encoding="utf-8") as f:
            texts[name] = f.read()
    problems = unit_check_problems(texts["CONTRIBUTING.md"], python_unit_checks(build_dir))
    with open(os.path.join(root, "tests", "e2e", "js", "package-lock.json"), encoding="utf-8") as f:
        floor = lock_floor(json.load(f))
    for where, text in texts.items():
        problems += floor_problems(text, floor, where)
    problems += setup_warning_problems(root, floor)
    with open(os.path.join(root, "src", "services", "sqs", "service.cpp"), encoding="utf-8") as f:
        sqs_message = message_text(f.read())
    with open(os.path.join(root, "scripts", "check_python_clients"), encoding="utf-8") as f:
        script = f.read()
    first = FIRST_JSON_BOTOCORE.search(script).group(1)
    problems += endpoint_variable_problems(texts["README.md"], FIRST_ENDPOINT_URL_BOTOCORE.search(script).group(1),
                                           {first}, "README.md")
    problems += control_byte_problems(control_byte_sentence(texts["README.md"]), observe_control_bytes(server),
                                      "README.md")
    problems += first_json_botocore_problems(first, [
        ("README.md", texts["README.md"], r"first botocore that speaks SQS's JSON protocol is ([0-9.]*[0-9])"),
        ("src/services/sqs/service.cpp", sqs_message, r"botocore before ([0-9.]*[0-9])")])
    for where, text in (*texts.items(), ("src/services/sqs/service.cpp", sqs_message)):
        problems += sentence_problems(text, where)
    debian_claims = {"src/services/sqs/service.cpp": [(m.group(1), m.group(2))
                                                       for m in DEBIAN_PACKAGE_VERSION.finditer(sqs_message)]}
    named = sorted({p for text in texts.values() for p, _ in package_claims(text)} |
                   {p for claims in debian_claims.values() for p, _ in claims})
    versions = {}
    if shutil.which("apt-cache") and named:
        policy = subprocess.run(["apt-cache", "policy", *named], capture_output=True, text=True, timeout=120).stdout
        versions = debian_versions(policy)
    for where, text in texts.items():
        problems += version_problems(package_claims(text), versions, where)
    for where, claims in debian_claims.items():
        problems += version_problems(claims, versions, where)
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        return 1
    if not versions:
        print("readme.claims: SKIPPED the package versions: apt-cache knows none of "
              f"{', '.join(named)} (run apt-get update)", file=sys.stderr)
        return SKIP_STATUS
    print(f"readme.claims: checked {', '.join(sorted(versions))} against Debian 12's versions")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
