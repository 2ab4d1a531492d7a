#!/usr/bin/env python3
"""The server names no service: no source under src/server includes a header
of a service directory, opens or qualifies a service's namespace, or names a
service by a string literal. The server learns of the services only from the
rows the build lists for it (a source generated in the build directory).

Nor does it speak a service's wire for it: no string literal in src/server is
an operation of a service (read from the generated operation lists), a
member name of one (read from the pinned models; compound names only, since
"Name" or "Tags" say nothing), or one of the defaults a service holds as a
named constant (kDefault..., kDeclared...), nor a service's URL path (the
fixed start of an operation's request URI in the pinned models, such as
"/v2/apis" or "/2015-03-31/functions", anywhere in a literal). What the
server needs of a service goes through an interface the service publishes
(src/kit).

Usage: names_no_service.py <source root>
"""
import gzip
import json
import pathlib
import re
import sys

# The setup script's API names two of its tables after the services its
# declarations reach (velk.sqs.queue, velk.lambda.function_ ...): those two
# names are the script's own, defined once.
ALLOWED = {("src/server/setup/functions.h", "sqs"), ("src/server/setup/functions.h", "lambda")}

# Literals that are the server's own and happen to spell a service's word.
OWN_WORDS = {
    # The IoT data plane's publish front end goes by its own operation's name.
    ("src/server/frontend_iot_publish.cpp", "Publish"),
    # The setup script's MQTT hooks.
    ("src/server/setup/interceptors.h", "Subscribe"),
    # The server's own account default, which S3 also assumes for rows
    # older than the account they were queued in.
    ("src/server/app_state.h", "123456789012"),
    ("src/server/args.h", "123456789012"),
    ("src/server/args.cpp", "123456789012"),
}
# Compound names the server's own surface uses (the generic error
# classification of the unsupported-call record).
OWN_MEMBERS = {"ResourceNotFoundException"}


def url_prefix(request_uri: str) -> str:
    """The fixed start of a request URI: its path up to the first label,
    without a trailing "/" ("/v2/apis/{apiId}/routes" -> "/v2/apis"); empty
    for a path that is all labels or the root ("/{Bucket}", "/")."""
    path = request_uri.split("?", 1)[0]
    return path.split("{", 1)[0].rstrip("/")


def service_paths(root: pathlib.Path) -> dict:
    """The URL path prefixes of every service's operations, each with the
    services whose operations start with it."""
    paths: dict = {}
    for model in sorted(root.glob("tools/models/*/*/service-2.json*")):
        raw = model.read_bytes()
        data = json.loads(gzip.decompress(raw) if model.suffix == ".gz" else raw)
        for operation in data.get("operations", {}).values():
            prefix = url_prefix(operation.get("http", {}).get("requestUri", "/"))
            if prefix:
                paths.setdefault(prefix, set()).add(model.parts[-3])
    return paths


def service_words(root: pathlib.Path) -> dict:
    """Operation names, compound member names and named string defaults of
    every service, each with the services it belongs to."""
    words: dict = {}

    def add(word: str, service: str, what: str) -> None:
        words.setdefault(word, (what, set()))[1].add(service)

    for listing in sorted(root.glob("src/services/*/generated_operations.h")):
        for m in re.finditer(r'not_implemented<[^>]*>\("(\w+)"\)', listing.read_text(encoding="utf-8")):
            add(m.group(1), listing.parent.name, "an operation")
    compound = re.compile(r"[A-Z][a-z]+(?:[A-Z][a-z0-9]*)+")
    for model in sorted(root.glob("tools/models/*/*/service-2.json*")):
        raw = model.read_bytes()
        data = json.loads(gzip.decompress(raw) if model.suffix == ".gz" else raw)
        errors = {name for name, shape in data.get("shapes", {}).items() if shape.get("exception")}
        for shape in data.get("shapes", {}).values():
            for member_name, member in shape.get("members", {}).items():
                for word in (member_name, member.get("locationName", "")):
                    if compound.fullmatch(word) and word not in errors and word not in OWN_MEMBERS:
                        add(word, model.parts[-3], "a member name")
    default = re.compile(r'constexpr[^=;]*\bk(?:Default|Declared)\w*\s*=\s*"([^"\\]+)"')
    for source in sorted(root.glob("src/services/**/*")):
        if source.suffix in (".h", ".cpp") and not source.name.startswith("generated_"):
            for m in default.finditer(source.read_text(encoding="utf-8", errors="replace")):
                add(m.group(1), source.relative_to(root / "src/services").parts[0], "a default")
    return words


def code_of(line: str) -> str:
    """The line without its "//" comment; a "//" inside a string literal
    ("http://...") is no comment, nor is a quote in a character literal the
    start of one."""
    in_string = False
    i = 0
    while i < len(line):
        c = line[i]
        if in_string:
            if c == "\\":
                i += 1
            elif c == '"':
                in_string = False
        elif c == '"':
            in_string = True
        elif c == "'":
            m = re.match(r"'(?:[^'\\]|\\.)+'", line[i:])
            if m:
                i += len(m.group(0))
                continue
        elif line.startswith("//", i):
            return line[:i]
        i += 1
    return line


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    services = sorted(p.name for p in (root / "src/services").iterdir() if (p / "row.h").exists())
    if not services:
        print("no service rows found under", root / "src/services")
        return 1
    names = "|".join(re.escape(s) for s in services)
    checks = [
        (re.compile(r'#\s*include\s*[<"]services/(\w*)'), "includes a service header"),
        (re.compile(r"(?<![\w:])(?:velk::)?(" + names + r")::"), "qualifies a service's namespace"),
        (re.compile(r"\bnamespace\s+velk::(" + names + r")\b"), "opens a service's namespace"),
        (re.compile(r'"(' + names + r')"'), "names a service"),
    ]
    words = service_words(root)
    paths = service_paths(root)
    # A path prefix inside a literal, ending there or at a "/", "?" or "#".
    path_pattern = re.compile(
        "(" + "|".join(re.escape(p) for p in sorted(paths, key=len, reverse=True)) + ")(?=$|[/?#])"
    ) if paths else None
    literal = re.compile(r'"((?:[^"\\]|\\.)*)"')
    faults = []
    for path in sorted((root / "src/server").rglob("*")):
        if path.suffix not in (".h", ".cpp", ".txt", ".cmake"):
            continue
        rel = path.relative_to(root).as_posix()
        for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            code = code_of(line)
            for pattern, what in checks:
                for m in pattern.finditer(code):
                    named = m.group(1) if m.groups() else ""
                    if (rel, named) in ALLOWED:
                        continue
                    faults.append(f"{rel}:{number}: {what}: {line.strip()}")
            if path.suffix not in (".h", ".cpp"):
                continue
            for m in literal.finditer(code):
                word = m.group(1)
                if word in words and (rel, word) not in OWN_WORDS:
                    what, owners = words[word]
                    faults.append(f"{rel}:{number}: names {what} of {', '.join(sorted(owners))}: {line.strip()}")
                found = path_pattern.search(word) if path_pattern else None
                if found:
                    owners = paths[found.group(1)]
                    faults.append(
                        f"{rel}:{number}: names a URL path of {', '.join(sorted(owners))} ({found.group(1)}): {line.strip()}"
                    )
    # The build may list the service directories for the generated row list,
    # but only by globbing them: CMake text names none either (checked above).
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
