#!/usr/bin/env python3
"""Holds the README's table of the setup script's options to the code that
reads them: every key a setup function or an executor table accepts has a
row, and every row names a key the code accepts.

    readme_setup_options_check.py ROOT     the check (ctest: readme.setup_options)
    readme_setup_options_check.py --self-test

The keys are read from the sources: the lists each setup function gives
check_option_keys (src/server/setup), named by the table and field its
registration sets, and the lists each executor form gives only_keys
(src/services/lambda/executor_records.cpp).
"""
import glob
import os
import re
import sys

MARKER = "<!-- table: setup-options -->"
# The Lua table each registration's index variable stands for.
TABLES = {"velk_index": "velk", "sqs_index": "velk.sqs", "lambda_index": "velk.lambda"}
# `{inline = key}` is what a `handler` becomes, never written by a script.
INTERNAL_EXECUTOR_FORMS = {"inline"}

FUNCTION = re.compile(r"^int (velk_\w+)\(lua_State\* L\) \{$(.*?)^\}$", re.S | re.M)
OPTION_KEYS = re.compile(r"check_option_keys\(L, \d+, \{([^}]*)\}")
REGISTRATION = re.compile(r"push_closure\(L, \w+, (velk_\w+)\);\s*lua_setfield\(L, (\w+), \"(\w+)\"\);")
EXECUTOR_FORM = re.compile(r"read_(\w+)\(const json::object& obj\) \{\s*if \(!only_keys\(obj, \{([^}]*)\}\)\)")
NAME = re.compile(r"`([^`]+)`")


def keys(listed):
    return re.findall(r'"(\w+)"', listed)


def code_options(setup_sources, executor_source):
    """{(call, key)} the code accepts, and the problems met reading it."""
    found, problems = set(), []
    bodies, names = {}, {}
    for text in setup_sources:
        for m in FUNCTION.finditer(text):
            bodies[m.group(1)] = m.group(2)
        for function, index, field in REGISTRATION.findall(text):
            if index not in TABLES:
                problems.append(f"{function} is registered in {index}, a table this check does not know")
                continue
            names[function] = f"{TABLES[index]}.{field}"
    for function, body in bodies.items():
        for listed in OPTION_KEYS.findall(body):
            if function not in names:
                problems.append(f"{function} checks option keys but is registered under no name")
                continue
            found.update((names[function], key) for key in keys(listed))
    forms = EXECUTOR_FORM.findall(executor_source)
    if not forms:
        problems.append("no executor form read from the executor records")
    for form, listed in forms:
        if form not in INTERNAL_EXECUTOR_FORMS:
            found.update(("executor", key) for key in keys(listed))
    if not found:
        problems.append("no setup option read from the sources")
    return found, problems


def table_options(readme):
    """{(call, key)} the table under the marker names; a row with an empty
    first cell belongs to the call above it. The call is the first cell's
    first name in backticks up to its parenthesis, or `executor` for the
    rows of an executor table."""
    lines = readme.splitlines()
    if MARKER not in lines:
        return None
    found, call = set(), None
    for line in lines[lines.index(MARKER) + 1:]:
        if not line.startswith("|"):
            if found or call:
                break
            continue
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        header = cells[0] == "call"
        separator = bool(cells[0]) and set(cells[0]) <= set("-: ")
        if len(cells) < 2 or header or separator:
            continue
        if cells[0]:
            if cells[0].startswith("executor"):
                call = "executor"
            else:
                m = NAME.search(cells[0])
                call = m.group(1).split("(")[0] if m else cells[0]
        m = NAME.match(cells[1])
        if m:
            found.add((call, m.group(1)))
    return found


def problems(accepted, readme):
    rows = table_options(readme)
    if rows is None:
        return [f"the README has no table after {MARKER}"]
    out = [f"{call} takes `{key}`, which has no row in the README's setup options table"
           for call, key in sorted(accepted - rows)]
    out += [f"the README's setup options table gives {call} `{key}`, which the code does not take"
            for call, key in sorted(rows - accepted)]
    return out


def read_sources(root):
    setup = []
    for path in sorted(glob.glob(os.path.join(root, "src", "server", "setup", "*.cpp"))):
        with open(path, encoding="utf-8") as f:
            setup.append(f.read())
    with open(os.path.join(root, "src", "services", "lambda", "executor_records.cpp"), encoding="utf-8") as f:
        executor = f.read()
    return setup, executor


def self_test():
    setup = ['int velk_queue(lua_State* L) {\n    check_option_keys(L, 2, {"tags", "attributes"});\n}\n'
             'int velk_bind(lua_State* L) {\n    return 0;\n}\n'
             'void set(lua_State* L) {\n    push_closure(L, host_index, velk_queue);\n'
             '    lua_setfield(L, sqs_index, "queue");\n    push_closure(L, host_index, velk_bind);\n'
             '    lua_setfield(L, lambda_index, "bind");\n}\n']
    executor = ('std::optional<Executor> read_http(const json::object& obj) {\n'
                '    if (!only_keys(obj, {"url", "headers"})) return std::nullopt;\n'
                'std::optional<Executor> read_inline(const json::object& obj) {\n'
                '    if (!only_keys(obj, {"inline"})) return std::nullopt;\n')
    accepted, read_problems = code_options(setup, executor)
    expected = {("velk.sqs.queue", "tags"), ("velk.sqs.queue", "attributes"), ("executor", "url"),
                ("executor", "headers")}
    if accepted != expected or read_problems:
        print(f"self-test: read {accepted} {read_problems}, expected {expected}", file=sys.stderr)
        return 1
    readme = (f"text\n\n{MARKER}\n| call | option | |\n|---|---|---|\n"
              "| `velk.sqs.queue(name, options)` | `tags` | the tags |\n| | `gone` | |\n"
              "| `velk.lambda.bind(name, executor)` | | no options |\n"
              "| executor: an HTTP endpoint | `url` | |\n| | `headers` | |\n\n| `velk.sqs.queue` | `x` | |\n")
    found = problems(accepted, readme)
    wanted = ["velk.sqs.queue takes `attributes`, which has no row in the README's setup options table",
              "the README's setup options table gives velk.sqs.queue `gone`, which the code does not take"]
    if found != wanted:
        print(f"self-test: expected {wanted}, got {found}", file=sys.stderr)
        return 1
    return 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    accepted, found = code_options(*read_sources(argv[1]))
    with open(os.path.join(argv[1], "README.md"), encoding="utf-8") as f:
        found += problems(accepted, f.read())
    for p in found:
        print(p, file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
