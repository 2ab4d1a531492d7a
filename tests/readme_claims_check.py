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
  never a 500.

    readme_claims_check.py BUILD_DIR ROOT   the check (ctest: readme.claims)
    readme_claims_check.py --self-test      the check finds a stale list, count, version and floor

Exits 77 (reported Skipped) when apt-cache knows none of the packages the
files name with a version: without package lists nothing can be compared.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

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
    if found != expected:
        print("self-test: expected\n  " + "\n  ".join(expected) + "\ngot\n  " + "\n  ".join(found), file=sys.stderr)
        return 1
    return 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    build_dir, root = argv[1], argv[2]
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
        first = FIRST_JSON_BOTOCORE.search(f.read()).group(1)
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
