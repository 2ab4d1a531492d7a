"""Generates the S3 operation interface, its dispatch rows and its route table.

Used by tools/regen_shapes.py for a config with an "api" section (S3's,
tools/shapes/s3.json). From the same operations as the records:

  - the interface header: one virtual method per operation, alphabetical,
    each taking the request context and the operation's input record and
    giving its output record (or nothing);
  - the interface source: the default bodies (501 NotImplemented), the table
    of dispatch rows and the route table;
  - the row sources: per operation its reader, its method and its writer, the
    root element of a written result document (the config's "roots"), the
    success status (the model's `http.responseCode`, else 200) and, for the
    operations the config's "frees" lists, the declaration that they only
    remove data (`protocol::kit::frees`).

Routes come from each operation's `http.method` and `http.requestUri`: the
path's labels and literals, the query keys the URI names ("?uploads",
"?list-type=2") and the query parameters of required members. A required
header is a condition of the route only where it tells two operations of one
method, path and query apart (CopyObject from PutObject); elsewhere its
absence is the reader's MissingParameter. The table is ordered so that the
first match is the most specific: more query and header conditions first,
then more path segments, then more literal segments, then operations the
model does not mark deprecated, then by name.
"""
import os
import re

from gen_shapes import ConfigError, cpp_string, include_path


def snake(name):
    return re.sub(r"(?<!^)(?=[A-Z])", "_", name).lower()


def owned_patterns(config):
    api = config["api"]
    return [os.path.join(os.path.dirname(api["source"]), "api_rows_[0-9]*.cpp")]


def parse_uri(uri):
    path, _, query = uri.partition("?")
    segments = []
    for part in path.strip("/").split("/") if path.strip("/") else []:
        m = re.fullmatch(r"\{([^}+]+)(\+?)\}", part)
        if m:
            segments.append(("greedy" if m.group(2) else "label", m.group(1)))
        else:
            segments.append(("literal", part))
    keys = []
    for item in query.split("&") if query else []:
        key, eq, value = item.partition("=")
        keys.append((key, value if eq else None))
    return segments, keys


class Route:
    def __init__(self, gen, op):
        o = gen.model["operations"][op]
        http = o.get("http")
        if not http:
            raise ConfigError(f"operation {op} has no http binding")
        self.op = op
        self.method = http["method"]
        self.segments, self.query = parse_uri(http["requestUri"])
        self.deprecated = bool(o.get("deprecated"))
        self.status = http.get("responseCode", 200)
        inp = o.get("input", {}).get("shape")
        self.headers = []
        if inp:
            shape = gen.shapes[inp]
            required = set(shape.get("required", []))
            for mname, member in gen.members_of(inp).items():
                if mname not in required:
                    continue
                if member.get("location") == "querystring":
                    self.query.append((member.get("locationName") or mname, None))
                elif member.get("location") == "header":
                    self.headers.append(member.get("locationName") or mname)
        self.header = None

    def place(self):
        return (self.method, tuple(self.segments), tuple(sorted(self.query, key=lambda q: (q[0], q[1] or ""))))

    def order(self):
        conditions = len(self.query) + (1 if self.header else 0)
        literals = sum(1 for kind, _ in self.segments if kind == "literal")
        return (-conditions, -len(self.segments), -literals, self.deprecated, self.op)


def routes_of(gen):
    routes = [Route(gen, op) for op in gen.ops]
    by_place = {}
    for r in routes:
        by_place.setdefault(r.place(), []).append(r)
    for same in by_place.values():
        if len(same) < 2:
            continue
        for r in same:
            others = [o for o in same if o is not r]
            for h in r.headers:
                if all(h not in o.headers for o in others):
                    r.header = h
                    break
    return sorted(routes, key=Route.order)


def path_constant(segments):
    if not segments:
        return "{}"
    return "kPath" + "".join(re.sub(r"[^A-Za-z0-9]", "", name) for _, name in segments)


def generate(config_path, config, gen):
    api = config["api"]
    cls = api["class"]
    ns = api["namespace"]
    model_ns = gen.namespace
    rel_ns = model_ns[len(ns) + 2:] if model_ns.startswith(ns + "::") else "::" + model_ns
    row_files = api.get("row_sources", 1)
    roots = api.get("roots", {})
    for op in roots:
        if op not in gen.ops:
            raise ConfigError(f"api.roots: no operation {op}")
    frees = set(api.get("frees", []))
    for op in sorted(frees):
        if op not in gen.ops:
            raise ConfigError(f"api.frees: no operation {op}")
    names = sorted(gen.ops)
    has_output = {op: "output" in gen.model["operations"][op] for op in names}
    aliases = config.get("aliases", {})

    def record(op, side):
        shape = gen.model["operations"][op].get(side, {}).get("shape")
        alias = aliases.get(side, "").replace("{op}", op)
        return f"{rel_ns}::{alias or shape}"

    def ret(op):
        return f"core::Result<{record(op, 'output')}>" if has_output[op] else "core::Result<void>"

    banner = ("// Generated by tools/regen_shapes.py from " + config_path +
              " and the pinned\n// S3 service model; regenerate rather than edit (tools/README.md).\n")
    h = [banner, "//\n// The S3 operation interface: one method per operation, alphabetical. Each takes\n"
         "// the request context and the operation's input record and gives its output\n"
         "// record or an error. The defaults answer 501 NotImplemented without looking\n"
         "// at anything; the S3 service overrides what it carries out.\n"]
    h.append("#pragma once\n\n#include \"core/error.h\"\n#include \"core/request.h\"\n"
             f"#include \"{include_path(config['records'])}\"\n\n")
    h.append(f"namespace {ns} {{\n\n")
    h.append(f"class {cls} {{\npublic:\n    virtual ~{cls}() = default;\n\n")
    for op in names:
        h.append(f"    virtual {ret(op)} {snake(op)}(const core::RequestContext& ctx, {record(op, 'input')} input) const;\n")
    h.append(f"}};\n\n}}  // namespace {ns}\n")

    routes = routes_of(gen)
    c = [banner]
    c.append(f"#include \"{include_path(api['header'])}\"\n#include \"services/s3/dispatch.h\"\n"
             "#include \"services/s3/routes.h\"\n\n#include <algorithm>\n#include <vector>\n\n")
    c.append(f"namespace {ns} {{\n\n")
    c.append("// The default bodies: 501 NotImplemented, whatever the input.\n")
    for op in names:
        c.append(f"{ret(op)} {cls}::{snake(op)}(const core::RequestContext&, {record(op, 'input')}) const {{\n"
                 f"    return core::fail(core::error::not_implemented(\"{api['service']}\", \"{op}\"));\n}}\n")
    c.append("\nnamespace generated {\n\n")
    chunks = [names[i::row_files] for i in range(row_files)]
    c.append("\n")
    for n in range(row_files):
        c.append(f"extern const std::span<const OperationRow> kRows{n + 1};\n")
    c.append("\nstd::span<const OperationRow> operations() {\n"
             "    static const std::vector<OperationRow> rows = [] {\n"
             "        std::vector<OperationRow> all;\n")
    for n in range(row_files):
        c.append(f"        all.insert(all.end(), kRows{n + 1}.begin(), kRows{n + 1}.end());\n")
    c.append("        std::sort(all.begin(), all.end(), [](const OperationRow& a, const OperationRow& b) { return a.name < b.name; });\n"
             "        return all;\n    }();\n    return rows;\n}\n\n")
    # The route table.
    c.append("namespace {\n\nusing S = Segment;\n")
    paths = {}
    for r in routes:
        if r.segments:
            paths.setdefault(path_constant(r.segments), r.segments)
    for name, segments in sorted(paths.items()):
        c.append(f"constexpr S {name}[] = {{" + ", ".join(f"{{S::{k}, {cpp_string(v)}}}" for k, v in segments) + "};\n")
    c.append("\n")
    for r in routes:
        if r.query:
            keys = ", ".join(f"{{{cpp_string(k)}, {cpp_string(v) if v is not None else 'std::nullopt'}}}"
                             for k, v in r.query)
            c.append(f"constexpr QueryKey kQuery{r.op}[] = {{{keys}}};\n")
    c.append("\n// Tried in this order; the first match wins.\nconstexpr Route kRoutes[] = {\n")
    for r in routes:
        query = f"kQuery{r.op}" if r.query else "{}"
        header = cpp_string(r.header) if r.header else "{}"
        c.append(f"    Route{{{cpp_string(r.op)}, {cpp_string(r.method)}, {path_constant(r.segments)}, {query}, {header}}},\n")
    c.append("};\n\n}  // namespace\n\nconst std::span<const Route> ROUTES{kRoutes};\n\n")
    c.append(f"}}  // namespace generated\n\n}}  // namespace {ns}\n")

    files = {api["header"]: "".join(h), api["source"]: "".join(c)}
    directory = os.path.dirname(api["source"])
    for n, chunk in enumerate(chunks):
        r = [banner]
        r.append("#include \"services/s3/dispatch.h\"\n\n")
        r.append(f"namespace {ns}::generated {{\n\nnamespace {{\n\n")
        r.append("constexpr OperationRow kRows[] = {\n")
        for op in chunk:
            root = roots.get(op, "")
            status = next(rt.status for rt in routes if rt.op == op)
            flag = ", protocol::kit::frees" if op in frees else ""
            r.append(f"    row<{record(op, 'input')}, &{cls}::{snake(op)}>(\"{op}\", \"{root}\", {status}{flag}),\n")
        r.append("};\n\n}  // namespace\n\n")
        r.append(f"extern const std::span<const OperationRow> kRows{n + 1} = kRows;\n\n")
        r.append(f"}}  // namespace {ns}::generated\n")
        files[os.path.join(directory, f"api_rows_{n + 1}.cpp")] = "".join(r)
    return files
