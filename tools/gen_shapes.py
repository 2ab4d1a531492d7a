#!/usr/bin/env python3
"""Generates described C++ records (protocol/bind.h) from a botocore service model.

Usage:
    tools/gen_shapes.py MODEL --namespace NS --out HEADER [--sorted-members]
                        [--drop SHAPE.MEMBER ...] [OPERATION ...]

    MODEL      a botocore service-2.json (or .json.gz), for instance
               $(python3 -c "import botocore,os;print(os.path.dirname(botocore.__file__))")/data/logs/2014-03-28/service-2.json.gz
    NS         the C++ namespace of the records ("velk::logs::generated")
    HEADER     the header to write; the records and their descriptions are
               header-only, so an operation table can take their shapes
    OPERATION  operations whose input and output shapes (and every shape they
               reach) are generated; none: every operation of the model
    --sorted-members  members in ascending byte order of their wire names
               rather than the model's order (services whose readers report
               the first fault in that order)
    --drop     a member the service does not read or write, left out

Example:
    tools/gen_shapes.py "$MODEL" --namespace velk::logs::generated \\
        --out src/services/logs/generated_shapes.h DescribeLogGroups CreateLogGroup

What is generated, per structure shape, in an order where each record comes
after the records it holds (a record reaching itself does so through a list):
  - a struct named after the shape, one field per member in the model's
    order, the field named in snake case (a C++ keyword gets a trailing "_");
  - its `describe` function: wire names, `required`, HTTP locations and their
    names (header, headers prefix, querystring, uri with greedy labels,
    statusCode, the structure's payload member), timestamp formats, XML
    namespaces, and, for lists that are flattened or name their members,
    an explicit list type.
Field types: string and enum -> std::string (enums stay free strings),
integer -> std::int32_t, long -> std::int64_t, boolean -> bool, float and
double -> double, timestamp -> std::int64_t seconds, blob -> std::string
(bytes), list -> std::vector, map -> std::map<std::string, T>, document ->
boost::json::value; a structure member reaching back to a record not yet
complete (LogFieldType holding itself) -> std::shared_ptr. Members not required are std::optional, except lists,
maps and structures, which are empty when absent (and lists and maps that
are not required are left out when empty). Documentation is dropped.

The output is committed and reviewed and never edited: where the service's
own behaviour differs from the model, that is a flag of this script
(--drop, --optional, --keep-empty, --sorted-members). The header of the
output records the command line that made it, the model's path given
relative to botocore's data directory when it lies there, so the file can be
made again as it stands.
"""
import argparse
import gzip
import json
import os
import re
import shlex
import sys

CPP_KEYWORDS = {
    "alignas", "alignof", "and", "asm", "auto", "bool", "break", "case", "catch", "char", "class", "const",
    "constexpr", "continue", "decltype", "default", "delete", "do", "double", "else", "enum", "explicit",
    "export", "extern", "false", "float", "for", "friend", "goto", "if", "inline", "int", "long", "mutable",
    "namespace", "new", "noexcept", "not", "nullptr", "operator", "or", "private", "protected", "public",
    "register", "return", "short", "signed", "sizeof", "static", "struct", "switch", "template", "this",
    "throw", "true", "try", "typedef", "typeid", "typename", "union", "unsigned", "using", "virtual", "void",
    "volatile", "while", "xor",
}

SCALARS = {
    "string": "std::string",
    "integer": "std::int32_t",
    "long": "std::int64_t",
    "boolean": "bool",
    "float": "double",
    "double": "double",
    "timestamp": "std::int64_t",
    "blob": "std::string",
}

TIMESTAMP_FORMATS = {
    "unixTimestamp": "epoch_seconds",
    "iso8601": "iso8601",
    "rfc822": "http_date",
}


def load(path):
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rt", encoding="utf-8") as f:
        return json.load(f)


def snake(name):
    s = re.sub(r"([A-Z]+)([A-Z][a-z])", r"\1_\2", name)
    s = re.sub(r"([a-z0-9])([A-Z])", r"\1_\2", s)
    s = re.sub(r"[^A-Za-z0-9_]", "_", s).lower()
    if s in CPP_KEYWORDS or s[:1].isdigit():
        s += "_"
    return s


def cpp_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


class Generator:
    def __init__(self, model, sorted_members=False, dropped=(), keep_empty=(), optional=()):
        self.shapes = model["shapes"]
        for item in optional:
            shape, _, member = item.partition(".")
            if member not in self.shapes.get(shape, {}).get("required", []):
                raise SystemExit(f"--optional {item}: no such required member")
            self.shapes[shape]["required"].remove(member)
        self.sorted_members = sorted_members
        self.keep_empty = set()
        for item in keep_empty:
            shape, _, member = item.partition(".")
            if member not in self.shapes.get(shape, {}).get("members", {}):
                raise SystemExit(f"--keep-empty {item}: no such member")
            self.keep_empty.add((shape, member))
        for item in dropped:
            shape, _, member = item.partition(".")
            if member not in self.shapes.get(shape, {}).get("members", {}):
                raise SystemExit(f"--drop {item}: no such member")
            del self.shapes[shape]["members"][member]
            if member in self.shapes[shape].get("required", []):
                self.shapes[shape]["required"].remove(member)
        self.protocol = model["metadata"].get("protocol", "json")
        self.order = []  # structure names, holders after what they hold
        self.state = {}  # name -> "visiting" | "done"
        self.back_edges = set()  # (structure, member) reaching a structure still being visited

    def visit(self, name):
        if self.state.get(name) == "done" or self.state.get(name) == "visiting":
            return
        shape = self.shapes[name]
        self.state[name] = "visiting"
        kind = shape["type"]
        if kind == "structure":
            for mname, member in shape.get("members", {}).items():
                if self.state.get(member["shape"]) == "visiting" and self.shapes[member["shape"]]["type"] == "structure":
                    self.back_edges.add((name, mname))
                self.visit(member["shape"])
        elif kind == "list":
            self.visit(shape["member"]["shape"])
        elif kind == "map":
            self.visit(shape["key"]["shape"])
            self.visit(shape["value"]["shape"])
        self.state[name] = "done"
        if kind == "structure":
            self.order.append(name)

    def is_document(self, name):
        shape = self.shapes[name]
        return shape["type"] == "structure" and shape.get("document")

    def value_type(self, name):
        """The C++ type of a value of shape `name` (without optional)."""
        shape = self.shapes[name]
        kind = shape["type"]
        if self.is_document(name):
            return "boost::json::value"
        if kind in SCALARS:
            return SCALARS[kind]
        if kind == "list":
            return f"std::vector<{self.value_type(shape['member']['shape'])}>"
        if kind == "map":
            return f"std::map<std::string, {self.value_type(shape['value']['shape'])}>"
        if kind == "structure":
            return name
        raise SystemExit(f"unsupported shape type {kind} of {name}")

    def leaf_kind(self, name):
        """The scalar kind a list or map finally holds."""
        shape = self.shapes[name]
        if shape["type"] == "list":
            return self.leaf_kind(shape["member"]["shape"])
        if shape["type"] == "map":
            return self.leaf_kind(shape["value"]["shape"])
        return shape["type"]

    def list_type_constant(self, struct, member_name, member, out):
        """An explicit list type when the wire needs more than the default."""
        shape = self.shapes[member["shape"]]
        if shape["type"] != "list":
            return None
        flattened = member.get("flattened") or shape.get("flattened")
        element_name = shape["member"].get("locationName")
        if not flattened and not element_name:
            return None
        elem_shape = shape["member"]["shape"]
        elem = self.shapes[elem_shape]
        if self.is_document(elem_shape):
            elem_type = "protocol::shape::document"
        elif elem["type"] == "structure":
            elem_type = f"protocol::bind::shape_of<{elem_shape}>"
        elif elem["type"] in ("string", "integer", "long", "boolean", "double", "blob", "timestamp"):
            elem_type = {"string": "protocol::shape::string", "integer": "protocol::shape::integer",
                         "long": "protocol::shape::long_", "boolean": "protocol::shape::boolean",
                         "double": "protocol::shape::double_", "blob": "protocol::shape::blob",
                         "timestamp": "protocol::shape::timestamp"}[elem["type"]]
        elif elem["type"] == "float":
            elem_type = "protocol::shape::double_"
        else:
            return None
        const = f"k{struct}{member_name}List"
        lines = [f"inline constexpr protocol::shape::Type {const} = [] {{",
                 f"    auto t = protocol::shape::list_of({elem_type}, {cpp_string(member['shape'])});"]
        if element_name:
            lines.append(f"    t.member_name = {cpp_string(element_name)};")
        if flattened:
            lines.append("    t.flattened = true;")
        lines += ["    return t;", "}();"]
        out.extend(lines)
        return const

    def emit_struct(self, name, out):
        shape = self.shapes[name]
        members = shape.get("members", {})
        if self.sorted_members:
            members = dict(sorted(members.items()))
        required = set(shape.get("required", []))
        payload = shape.get("payload")
        out.append(f"struct {name} {{")
        fields = []
        for mname, member in members.items():
            mshape = self.shapes[member["shape"]]
            ctype = self.value_type(member["shape"])
            kind = mshape["type"]
            optional = (mname not in required and kind not in ("list", "map", "structure")
                        and not self.is_document(member["shape"]))
            if kind == "structure" and not self.is_document(member["shape"]) and mname not in required:
                optional = True
            field = snake(mname)
            full = f"std::optional<{ctype}>" if optional else ctype
            if (name, mname) in self.back_edges:
                # Holds a record not complete yet (it holds this one): by pointer.
                full = f"std::shared_ptr<{ctype}>"
            init = ""
            if not optional and kind in ("integer", "long", "float", "double", "timestamp"):
                init = " = 0"
            elif not optional and kind == "boolean":
                init = " = false"
            out.append(f"    {full} {field}{init};")
            fields.append((mname, member, field, mshape))
        out.append("};")
        constants = []
        options_of = {}
        for mname, member, field, mshape in fields:
            opts = []
            if mname in required:
                opts.append("required")
            elif mshape["type"] in ("list", "map") and (name, mname) not in self.keep_empty:
                # Absent and empty are one state of the record; write neither.
                opts.append("skip_empty")
            leaf = self.leaf_kind(member["shape"])
            if leaf == "blob":
                opts.append("blob")
            elif leaf == "timestamp":
                fmt = member.get("timestampFormat") or mshape.get("timestampFormat")
                opts.append(f"timestamp_as(TimestampFormat::{TIMESTAMP_FORMATS[fmt]})" if fmt in TIMESTAMP_FORMATS
                            else "timestamp")
            location = member.get("location")
            loc_name = member.get("locationName")
            if location == "header":
                opts.append(f"header({cpp_string(loc_name or mname)})")
            elif location == "headers":
                opts.append(f"headers({cpp_string(loc_name or '')})")
            elif location == "querystring":
                opts.append("query_map" if mshape["type"] == "map" else f"query({cpp_string(loc_name or mname)})")
            elif location == "uri":
                opts.append(f"uri({cpp_string(loc_name or mname)})")
            elif location == "statusCode":
                opts.append("status_code")
            elif loc_name and loc_name != mname:
                opts.append(f"wire_name({cpp_string(loc_name)})")
            if payload == mname:
                opts.append("payload")
            ns = member.get("xmlNamespace", {}).get("uri") if isinstance(member.get("xmlNamespace"), dict) else None
            if ns:
                opts.append(f"xmlns({cpp_string(ns)})")
            if member.get("xmlAttribute"):
                opts.append("xml_attribute")
            const = self.list_type_constant(name, mname, member, constants)
            if const:
                opts.append(f"as({const})")
            options_of[mname] = opts
        out.extend(constants)
        out.append(f"constexpr auto describe(protocol::bind::Tag<{name}>) {{")
        out.append("    using namespace protocol::bind;")
        out.append("    using protocol::shape::TimestampFormat;")
        out.append(f"    using R = {name};")
        parts = [f"    return record<R>({cpp_string(name)}"]
        for mname, member, field, mshape in fields:
            opts = options_of[mname]
            arg = f"field({cpp_string(mname)}, &R::{field}"
            if opts:
                arg += ", " + " | ".join(opts)
            arg += ")"
            parts.append(f"                     {arg}")
        out.append(",\n".join(parts) + ");")
        out.append("}")
        out.append("")

    def uri_labels(self, model, operations):
        """Greedy labels ({Key+}) of the operations' request URIs, by input shape."""
        greedy = {}
        for op in operations:
            http = model["operations"][op].get("http", {})
            inp = model["operations"][op].get("input", {}).get("shape")
            for label in re.findall(r"\{([^}]+)\+\}", http.get("requestUri", "")):
                greedy.setdefault(inp, set()).add(label)
        return greedy


REPO_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def model_reference(path):
    """How the command line names the model, and where the model comes from."""
    try:
        import botocore
        data = os.path.join(os.path.dirname(botocore.__file__), "data")
        if os.path.commonpath([os.path.abspath(path), data]) == data:
            rel = os.path.relpath(os.path.abspath(path), data)
            return f'"$BOTOCORE_DATA/{rel}"', f", botocore {botocore.__version__}"
    except (ImportError, ValueError):
        pass
    return shlex.quote(repo_relative(path)), ""


def repo_relative(path):
    full = os.path.abspath(path)
    if os.path.commonpath([full, REPO_ROOT]) == REPO_ROOT:
        return os.path.relpath(full, REPO_ROOT)
    return path


def command_comment(model_text, args):
    """The command line that makes this output, one command over comment
    lines of at most 100 columns, a flag on the line of its value."""
    q = shlex.quote
    units = ["tools/gen_shapes.py", model_text, f"--namespace {q(args.namespace)}",
             f"--out {q(repo_relative(args.out))}"]
    if args.sorted_members:
        units.append("--sorted-members")
    for flag, items in (("--drop", args.drop), ("--keep-empty", args.keep_empty), ("--optional", args.optional)):
        units += [f"{flag} {q(item)}" for item in items]
    units += [q(op) for op in args.operations]
    # No backslash at a line's end: in a // comment it would join the lines.
    lines, line = [], "//   " + units[0]
    for unit in units[1:]:
        if len(line) + 1 + len(unit) > 100:
            lines.append(line)
            line = "//      "
        line += " " + unit
    lines.append(line)
    if model_text.startswith('"$BOTOCORE_DATA'):
        lines.append('// with BOTOCORE_DATA=$(python3 -c "import botocore,os;print(os.path.dirname(botocore.__file__))")/data.')
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("model")
    ap.add_argument("--namespace", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--sorted-members", action="store_true",
                    help="fields in ascending byte order of their wire names (the order members are read and "
                         "their errors reported) instead of the model's order")
    ap.add_argument("--drop", action="append", default=[], metavar="SHAPE.MEMBER",
                    help="leave a member of the model out (a request then ignores it); repeatable")
    ap.add_argument("--keep-empty", action="append", default=[], metavar="SHAPE.MEMBER",
                    help="write an optional list or map member even when empty (an element clients read "
                         "unconditionally); repeatable")
    ap.add_argument("--optional", action="append", default=[], metavar="SHAPE.MEMBER",
                    help="read a member the model requires as optional (the service answers its absence "
                         "itself); repeatable")
    ap.add_argument("operations", nargs="*")
    args = ap.parse_intermixed_args()

    model = load(args.model)
    ops = args.operations or sorted(model["operations"])
    for op in ops:
        if op not in model["operations"]:
            raise SystemExit(f"no operation {op} in the model")
    gen = Generator(model, args.sorted_members, args.drop, args.keep_empty, args.optional)
    for op in ops:
        o = model["operations"][op]
        for side in ("input", "output"):
            if side in o:
                gen.visit(o[side]["shape"])
    greedy = gen.uri_labels(model, ops)

    out = [f"struct {name};" for name in gen.order if not gen.is_document(name)]
    out.append("")
    for name in gen.order:
        if gen.is_document(name):
            continue
        gen.emit_struct(name, out)
    text = "\n".join(out)
    # Greedy labels: uri("Key") becomes greedy_uri("Key") on the shapes whose
    # operation path says {Key+}.
    for shape_name, labels in greedy.items():
        for label in labels:
            start = text.find(f"describe(protocol::bind::Tag<{shape_name}>)")
            if start < 0:
                continue
            end = text.find("\n}\n", start)
            block = text[start:end].replace(f"uri({cpp_string(label)})", f"greedy_uri({cpp_string(label)})")
            text = text[:start] + block + text[end:]

    model_text, source = model_reference(args.model)
    header = f"""// Generated by tools/gen_shapes.py from the {model['metadata'].get('serviceId', '')} service model
// ({model['metadata'].get('apiVersion', '')}{source}) by this one command, run from the repository's root:
{command_comment(model_text, args)}
// Regenerate rather than edit; see the script for what is generated.
#pragma once

#include "protocol/bind.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {args.namespace} {{

namespace protocol = ::velk::protocol;

"""
    footer = f"}}  // namespace {args.namespace}\n"
    with open(args.out, "w", encoding="utf-8") as f:
        f.write(header + text + "\n" + footer)
    print(f"wrote {len(gen.order)} records to {args.out}", file=sys.stderr)


if __name__ == "__main__":
    main()
