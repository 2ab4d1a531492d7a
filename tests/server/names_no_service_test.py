#!/usr/bin/env python3
"""The name check of src/server refuses what it is there to refuse: each
planted line below, in an otherwise empty server beside the real services
and models, is reported with its file and line; the same server without it
passes.

Usage: names_no_service_test.py <source root>
"""
import contextlib
import io
import pathlib
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import names_no_service  # noqa: E402

PLANTED = [
    ('constexpr const char* kPath = "/v2/apis";', "names a URL path of apigatewayv2 (/v2/apis)"),
    ('route("/v2/apis/{api_id}");', "names a URL path of apigatewayv2 (/v2/apis)"),
    ('fetch("http://localhost/2015-03-31/functions/f/invocations");', "names a URL path of lambda"),
    ('std::string op = "CreateApi";', "names an operation of apigatewayv2"),
    ('#include "services/sqs/delivery.h"', "includes a service header"),
]
CLEAN = [
    'route("/velk-api/health");  // not "/v2/apis": in a comment',
    'char quote = \'"\'; std::string s = "/v2/apisx";',
]


def check(root: pathlib.Path, lines: list) -> tuple:
    server = root / "src" / "server"
    for old in server.glob("*.cpp"):
        old.unlink()
    (server / "planted.cpp").write_text("\n".join(lines) + "\n", encoding="utf-8")
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        sys.argv = ["names_no_service.py", str(root)]
        rc = names_no_service.main()
    return rc, out.getvalue()


def main() -> int:
    source = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        (root / "src" / "server").mkdir(parents=True)
        (root / "src" / "services").symlink_to(source / "src" / "services")
        (root / "tools").symlink_to(source / "tools")
        rc, out = check(root, CLEAN)
        if rc != 0:
            failures.append(f"a clean server was refused:\n{out}")
        for line, fault in PLANTED:
            rc, out = check(root, CLEAN + [line])
            where = f"src/server/planted.cpp:{len(CLEAN) + 1}: {fault}"
            if rc != 1 or where not in out:
                failures.append(f"planted {line!r}: expected {where!r}, got rc={rc}:\n{out}")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
