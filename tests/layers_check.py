#!/usr/bin/env python3
"""The layer rules of src/, checked on the sources.

1. Includes point only downward: core -> protocol -> kit -> services ->
   server. A source of one layer includes headers of its own layer or of a
   layer below it, never one above.
2. A service includes another service only through the narrow interfaces
   that service publishes (PUBLISHED), and a published header includes no
   service header at all, so that a caller compiles against the interface
   alone, not against the callee's records or storage.
3. A service's rank (the `.rank` of its row, services/<name>/row.h) is above
   that of every service whose interface it looks up with
   `find_implementation`: start-up hands a factory only the services of
   lower rank, so a wrong rank makes the look-up find nothing, silently. A
   service's interface is one qualified by that service's namespace, one a
   published header declares (named unqualified), or a kit interface a
   service implements (`public kit::X`).

Each breach is printed as "path:line: what"; the exit status is 1 if there
is any. A root without src/core and src/services is not a source tree: it
is refused with status 2, so that a wrong path cannot pass for a clean one.

Usage: layers_check.py <source root>
       layers_check.py --self-test   (plants a breach of each rule in a
                                      made-up tree and expects each found)
"""
import pathlib
import re
import sys
import tempfile

LAYERS = ["core", "protocol", "kit", "services", "server"]

# The headers a service publishes for others, by path under src/services.
PUBLISHED = {
    "sqs/delivery.h",
    "sqs/event_source.h",
    "lambda/async_invoke.h",
    "logs/lambda_logs.h",
    "events/publisher.h",
    "iam/lookup.h",
}

SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".cc", ".inc"}
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]')
RANK = re.compile(r"\.rank\s*=\s*([A-Za-z_:0-9]+)")
CONSTANT = re.compile(r"inline\s+constexpr\s+int\s+(\w+)\s*=\s*(-?\d+)\s*;")
LOOKUP = re.compile(r"find_implementation\s*<\s*(?:(?:::)?(?:velk::)?(\w+)::)?(\w+)\s*>")
CLASS = re.compile(r"^\s*(?:class|struct)\s+(\w+)\b[^;]*$")
IMPLEMENTS = re.compile(r"\bpublic\s+(?:::)?(?:velk::)?kit::(\w+)\b")


def sources(directory: pathlib.Path):
    for path in sorted(directory.rglob("*")):
        if path.is_file() and path.suffix in SOURCE_SUFFIXES:
            yield path


def lines(path: pathlib.Path):
    for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
        yield number, line


def not_a_source_root(root: pathlib.Path):
    """Why `root` is not a tree to check, or None when it is one."""
    missing = [d for d in ("src/core", "src/services") if not (root / d).is_dir()]
    if missing:
        return f"{root}: not a source root, no {' or '.join(missing)}"
    return None


def check(root: pathlib.Path) -> list:
    src = root / "src"
    services_dir = src / "services"
    services = sorted(p.name for p in services_dir.iterdir() if p.is_dir()) if services_dir.is_dir() else []
    breaches = []

    def breach(path: pathlib.Path, number: int, what: str) -> None:
        breaches.append(f"{path.relative_to(root)}:{number}: {what}")

    # Rules 1 and 2: the includes.
    for level, layer in enumerate(LAYERS):
        for path in sources(src / layer):
            own_service = path.relative_to(services_dir).parts[0] if layer == "services" else None
            published = own_service is not None and \
                "/".join(path.relative_to(services_dir).parts) in PUBLISHED
            for number, line in lines(path):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = m.group(1)
                top = target.split("/", 1)[0]
                if top not in LAYERS:
                    continue
                if LAYERS.index(top) > level:
                    breach(path, number, f'{layer} includes "{target}", of the {top} layer above it')
                    continue
                if own_service is None or top != "services":
                    continue
                parts = target.split("/")
                if len(parts) < 3:
                    continue
                other = parts[1]
                under = "/".join(parts[1:])
                if published:
                    breach(path, number, f'the published header includes "{target}": an interface '
                                         f'another service compiles against includes no service header')
                elif other != own_service and under not in PUBLISHED:
                    breach(path, number, f'{own_service} includes "{target}", which {other} does not publish '
                                         f'(published: {", ".join(sorted(PUBLISHED))})')

    # Rule 3: the ranks.
    constants = {}
    for path in sources(src / "kit"):
        for _, line in lines(path):
            for m in CONSTANT.finditer(line):
                constants[m.group(1)] = int(m.group(2))
    ranks = {}
    for service in services:
        row = services_dir / service / "row.h"
        if not row.is_file():
            continue
        for number, line in lines(row):
            m = RANK.search(line)
            if not m:
                continue
            value = m.group(1)
            name = value.split("::")[-1]
            if re.fullmatch(r"-?\d+", value):
                ranks[service] = (int(value), row, number)
            elif name in constants:
                ranks[service] = (constants[name], row, number)
            else:
                breach(row, number, f"the rank {value} is not a number or a constant of src/kit")
            break
    # The interfaces the published headers declare, by name: a look-up may
    # name one unqualified (after a using-declaration).
    published_interfaces = {}
    for header in sorted(PUBLISHED):
        path = services_dir / header
        if path.is_file():
            for _, line in lines(path):
                m = CLASS.match(line)
                if m:
                    published_interfaces[m.group(1)] = header.split("/", 1)[0]
    kit_implementers = {}
    for service in services:
        for path in sources(services_dir / service):
            for _, line in lines(path):
                for m in IMPLEMENTS.finditer(line):
                    kit_implementers.setdefault(m.group(1), set()).add(service)
    for service in services:
        if service not in ranks:
            continue
        own_rank = ranks[service][0]
        for path in sources(services_dir / service):
            for number, line in lines(path):
                for m in LOOKUP.finditer(line):
                    namespace, interface = m.group(1), m.group(2)
                    if namespace is None:
                        owner = published_interfaces.get(interface)
                        owners = {owner} if owner and owner != service else set()
                    elif namespace in services and namespace != service:
                        owners = {namespace}
                    elif namespace == "kit":
                        owners = kit_implementers.get(interface, set()) - {service}
                    else:
                        continue
                    named = f"{namespace}::{interface}" if namespace else interface
                    for owner in sorted(owners):
                        if owner not in ranks:
                            continue
                        owner_rank, owner_row, owner_line = ranks[owner]
                        if own_rank <= owner_rank:
                            breach(path, number,
                                   f"{service} (rank {own_rank}) looks up {named} of {owner} "
                                   f"(rank {owner_rank}, {owner_row.relative_to(root)}:{owner_line}), which "
                                   f"is not built before it: the look-up finds nothing")
    return breaches


def self_test() -> int:
    """A tree that keeps the rules, then one breach of each planted in it:
    the clean tree passes and each planted breach is reported."""
    files = {
        "src/core/error.h": "#pragma once\n#include <string>\n",
        "src/protocol/json.h": '#pragma once\n#include "core/error.h"\n',
        "src/kit/row.h": '#pragma once\n#include "protocol/json.h"\ninline constexpr int kRankLast = 1000;\n',
        "src/kit/function_invocations.h": "#pragma once\nclass FunctionInvocations {};\n",
        "src/services/sqs/delivery.h": '#pragma once\n#include "core/error.h"\n',
        "src/services/sqs/records.h": '#pragma once\n#include "services/sqs/generated_shapes.h"\n',
        "src/services/sqs/generated_shapes.h": "#pragma once\n",
        "src/services/sqs/row.h": '#include "kit/row.h"\nkit::ServiceRow kRow{.name = "sqs", .rank = 10};\n',
        "src/services/lambda/service.h": "class L : public kit::FunctionInvocations {};\n",
        "src/services/lambda/async_invoke.h": '#pragma once\n#include "core/error.h"\nclass AsyncInvoker {\n};\n',
        "src/services/lambda/row.h": "kit::ServiceRow kRow{.name = \"lambda\", .rank = 50};\n",
        "src/services/sns/row.h": "kit::ServiceRow kRow{.name = \"sns\", .rank = 110};\n",
        "src/services/sns/service.cpp": '#include "services/sqs/delivery.h"\n#include "services/sns/row.h"\n'
                                        "auto q = kit::find_implementation<sqs::QueueDelivery>(deps.built);\n",
        "src/services/cfn/row.h": "kit::ServiceRow kRow{.name = \"cfn\", .rank = kit::kRankLast};\n",
        "src/services/cfn/service.cpp": "auto f = kit::find_implementation<kit::FunctionInvocations>(b);\n",
        "src/server/main.cpp": '#include "services/sqs/records.h"\n#include "kit/row.h"\n',
    }
    plants = [
        ("core includes up", "src/core/error.h", '#include "protocol/json.h"\n', "src/core/error.h:3:"),
        ("protocol includes up", "src/protocol/json.h", '#include "kit/row.h"\n', "src/protocol/json.h:3:"),
        ("kit includes up", "src/kit/row.h", '#include "services/sqs/row.h"\n', "src/kit/row.h:4:"),
        ("service includes the server", "src/services/sns/service.cpp", '#include "server/app.h"\n',
         "src/services/sns/service.cpp:4:"),
        ("service includes an unpublished header", "src/services/sns/service.cpp",
         '#include "services/sqs/records.h"\n', "src/services/sns/service.cpp:4:"),
        ("published header includes its records", "src/services/sqs/delivery.h",
         '#include "services/sqs/records.h"\n', "src/services/sqs/delivery.h:3:"),
        ("rank below the callee", "src/services/sqs/service.cpp",
         "auto s = kit::find_implementation<velk::lambda::AsyncInvoker>(deps.built);\n",
         "src/services/sqs/service.cpp:1:"),
        ("rank below an interface named unqualified", "src/services/sqs/lookups.cpp",
         "using lambda::AsyncInvoker;\nauto s = kit::find_implementation<AsyncInvoker>(deps.built);\n",
         "src/services/sqs/lookups.cpp:2:"),
        ("rank below a kit interface's implementer", "src/services/sqs/other.cpp",
         "auto f = kit::find_implementation<kit::FunctionInvocations>(b);\n", "src/services/sqs/other.cpp:1:"),
    ]

    def make(directory: pathlib.Path, plant=None) -> None:
        for name, text in files.items():
            path = directory / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        if plant:
            path = directory / plant[1]
            path.parent.mkdir(parents=True, exist_ok=True)
            with path.open("a") as f:
                f.write(plant[2])

    failed = 0
    with tempfile.TemporaryDirectory() as tmp:
        clean = pathlib.Path(tmp) / "clean"
        make(clean)
        found = check(clean)
        if found or not_a_source_root(clean):
            print("self-test: the clean tree is refused:\n  " + "\n  ".join(found or [not_a_source_root(clean)]))
            failed += 1
        # Roots that are not source trees: refused, not passed as clean.
        for name, drop in [("a path that does not exist", None), ("a tree without src/core", "src/core/"),
                           ("a tree without src/services", "src/services/")]:
            tree = pathlib.Path(tmp) / name.replace(" ", "-").replace("/", "-")
            if drop:
                for file, text in files.items():
                    if not file.startswith(drop):
                        (tree / file).parent.mkdir(parents=True, exist_ok=True)
                        (tree / file).write_text(text)
            why = not_a_source_root(tree)
            if why is None:
                print(f"self-test: {name}: taken for a source root")
                failed += 1
            else:
                print(f"self-test: {name}: {why}")
        for index, plant in enumerate(plants):
            tree = pathlib.Path(tmp) / f"plant{index}"
            make(tree, plant)
            found = check(tree)
            if len(found) != 1 or not found[0].startswith(plant[3]):
                print(f"self-test: {plant[0]}: expected one breach at {plant[3]}, got {found}")
                failed += 1
            else:
                print(f"self-test: {plant[0]}: {found[0]}")
    return 1 if failed else 0


def main() -> int:
    if len(sys.argv) == 2 and sys.argv[1] == "--self-test":
        return self_test()
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    root = pathlib.Path(sys.argv[1]).resolve()
    why = not_a_source_root(root)
    if why:
        print(why)
        return 2
    breaches = check(root)
    for b in breaches:
        print(b)
    if breaches:
        print(f"{len(breaches)} breach(es) of the layer rules")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
