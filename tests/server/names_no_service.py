#!/usr/bin/env python3
"""The server names no service: no source under src/server includes a header
of a service directory, opens or qualifies a service's namespace, or names a
service by a string literal. The server learns of the services only from the
rows the build lists for it (a source generated in the build directory).

Usage: names_no_service.py <source root>
"""
import pathlib
import re
import sys

# The setup script's API names two of its tables after the services its
# declarations reach (velk.sqs.queue, velk.lambda.function_ ...): those two
# names are the script's own, defined once.
ALLOWED = {("src/server/setup/functions.h", "sqs"), ("src/server/setup/functions.h", "lambda")}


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
    faults = []
    for path in sorted((root / "src/server").rglob("*")):
        if path.suffix not in (".h", ".cpp", ".txt", ".cmake"):
            continue
        rel = path.relative_to(root).as_posix()
        for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            code = line.split("//", 1)[0]
            for pattern, what in checks:
                for m in pattern.finditer(code):
                    named = m.group(1) if m.groups() else ""
                    if (rel, named) in ALLOWED:
                        continue
                    faults.append(f"{rel}:{number}: {what}: {line.strip()}")
    # The build may list the service directories for the generated row list,
    # but only by globbing them: CMake text names none either (checked above).
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
