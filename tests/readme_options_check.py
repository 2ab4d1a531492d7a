#!/usr/bin/env python3
"""Holds the README's options table to `velk-server --help`: every option
the server lists has a row, and every row names an option the server has.

    readme_options_check.py SERVER README   the check (ctest: readme.options)
    readme_options_check.py --self-test     the check finds a missing and a stale row
"""
import re
import subprocess
import sys

# An option at the start of a --help line: "  -V,--version", "  --port PORT:...".
HELP_OPTION = re.compile(r"^\s+(?:-\w,)?(--[a-z0-9][a-z0-9-]*)")
# The options a table row's first cell names: "`--port PORT`", "`-h`, `--help`".
ROW_OPTION = re.compile(r"`(--[a-z0-9][a-z0-9-]*)")


def help_options(text):
    return {m.group(1) for line in text.splitlines() if (m := HELP_OPTION.match(line))}


def table_options(readme):
    """The options named by the first cells of the table under "## Options"."""
    names = set()
    inside = False
    for line in readme.splitlines():
        if line.startswith("## "):
            inside = line.strip() == "## Options"
            continue
        if inside and line.startswith("|"):
            first_cell = line.split("|")[1]
            names.update(ROW_OPTION.findall(first_cell))
    return names


def problems(help_text, readme):
    listed, rows = help_options(help_text), table_options(readme)
    out = []
    if not rows:
        out.append("the README has no options table under '## Options'")
    out += [f"{name} is in --help but has no row in the README's options table" for name in sorted(listed - rows)]
    out += [f"{name} has a row in the README's options table but is not in --help" for name in sorted(rows - listed)]
    return out


def self_test():
    help_text = "Options:\n  -h,--help   Print\n  --port PORT:PORT=5070  Port\n  --durable   fsync\n"
    readme = ("## Options\n\n| option | default | |\n|---|---|---|\n| `-h`, `--help` | | |\n"
              "| `--port PORT` | `5070` | see `--durable` |\n| `--gone` | | |\n\n## Next\n| `--durable` | | |\n")
    found = problems(help_text, readme)
    expected = ["--durable is in --help but has no row in the README's options table",
                "--gone has a row in the README's options table but is not in --help"]
    if found != expected:
        print(f"self-test: expected {expected}, got {found}", file=sys.stderr)
        return 1
    return 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    help_text = subprocess.run([argv[1], "--help"], capture_output=True, text=True, check=True, timeout=60).stdout
    with open(argv[2], encoding="utf-8") as f:
        readme = f.read()
    found = problems(help_text, readme)
    for p in found:
        print(p, file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
