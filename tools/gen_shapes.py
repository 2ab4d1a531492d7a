"""Generates a service's records from its pinned botocore model and its config.

Used by tools/regen_shapes.py (the one command; see tools/README.md for the
config format). For one config this makes:

  - the records header: one plain struct per structure shape the selected
    operations reach (std types only), in an order where each struct comes
    after the structs it holds;
  - the tables header: the layout of each table source's one constant
    object, and per struct the `record_shape` hook that bind.h finds, naming
    its `protocol::bind::RecordShape` (record.h) in that object;
  - the table sources: those descriptions as constant data (member names,
    kinds, flags, HTTP locations, wire names, timestamp formats, XML
    namespaces, list and map settings, and each member's place in the
    struct), spread over `table_sources` files, each packed so that its
    entries name each other by offset (protocol/shape.h, `packed`).

C++ types: string and enum -> std::string (enums stay free strings), blob ->
std::string (bytes), integer -> std::int32_t, long -> std::int64_t, boolean ->
bool, float and double -> double, timestamp -> std::int64_t seconds, list ->
std::vector, map -> std::map<std::string, T>, a document (a model document or
a `"type": "document"` override) -> an alias of boost::json::value named after
the shape (forward-declared where only containers hold it), a custom override
-> its own C++ type read and written by its codec; a structure reaching back
to a record not yet complete -> std::shared_ptr. Members not required are
std::optional, except lists and maps, which are empty when absent (and left
out of answers when empty unless kept), and members overridden "always",
which are held plain and always written; structures not required are
std::optional too. Documentation is dropped.
"""
import copy
import gzip
import json
import os
import re

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
MODELS = os.path.join(HERE, "models")

CPP_KEYWORDS = {
    "alignas", "alignof", "and", "asm", "auto", "bool", "break", "case", "catch", "char", "class", "const",
    "constexpr", "continue", "decltype", "default", "delete", "do", "double", "else", "enum", "explicit",
    "export", "extern", "false", "float", "for", "friend", "goto", "if", "inline", "int", "long", "mutable",
    "namespace", "new", "noexcept", "not", "nullptr", "operator", "or", "private", "protected", "public",
    "register", "return", "short", "signed", "sizeof", "static", "struct", "switch", "template", "this",
    "throw", "true", "try", "typedef", "typeid", "typename", "union", "unsigned", "using", "virtual", "void",
    "volatile", "while", "xor",
    # C++11 and C++20 additions (SSM's PatchRule has a member "Requires").
    "and_eq", "bitand", "bitor", "char8_t", "char16_t", "char32_t", "co_await", "co_return", "co_yield", "compl",
    "concept", "const_cast", "consteval", "constinit", "dynamic_cast", "not_eq", "or_eq", "reinterpret_cast",
    "requires", "static_assert", "static_cast", "thread_local", "wchar_t", "xor_eq",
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

# The wire type constant of each scalar kind (protocol/shape.h).
WIRE_SCALARS = {
    "string": "s::string",
    "integer": "s::integer",
    "long": "s::long_",
    "boolean": "s::boolean",
    "float": "s::double_",
    "double": "s::double_",
    "timestamp": "s::timestamp",
    "blob": "s::blob",
}

# The shared store of each scalar's C++ type, plain and optional (record.h).
STORES = {
    "std::string": "b::stores::string",
    "std::int32_t": "b::stores::int32",
    "std::int64_t": "b::stores::int64",
    "bool": "b::stores::boolean",
    "double": "b::stores::double_",
}
OPTIONAL_STORES = {
    "std::string": "b::stores::optional_string",
    "std::int32_t": "b::stores::optional_int32",
    "std::int64_t": "b::stores::optional_int64",
    "bool": "b::stores::optional_boolean",
    "double": "b::stores::optional_double",
}
LIST_STORES = {
    "std::string": "b::stores::string_list",
    "std::int32_t": "b::stores::int32_list",
    "std::int64_t": "b::stores::int64_list",
    "double": "b::stores::double_list",
    "bool": "b::stores::boolean_list",
}
MAP_STORES = {"std::string": "b::stores::string_map"}

TIMESTAMP_FORMATS = {
    "unixTimestamp": "epoch_seconds",
    "iso8601": "iso8601",
    "rfc822": "http_date",
}

MEMBER_OVERRIDES = {"drop", "optional", "always", "keep_empty", "skip_empty", "presence", "wire_name"}
SHAPE_OVERRIDES = {"type", "member_order", "flattened", "member_name", "keyed_entries", "equality", "url_encoded",
                   "key_text", "key_references"}


# Table sets are numbered program-wide (shape.h, `packed::Set`): each config
# has this many numbers, from its place among all the configs.
SETS_PER_CONFIG = 8


class ConfigError(Exception):
    pass


def snake(name):
    s = re.sub(r"([A-Z]+)([A-Z][a-z])", r"\1_\2", name)
    s = re.sub(r"([a-z0-9])([A-Z])", r"\1_\2", s)
    s = re.sub(r"[^A-Za-z0-9_]", "_", s).lower()
    if s in CPP_KEYWORDS or s[:1].isdigit():
        s += "_"
    return s


def cpp_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def model_path(name):
    return os.path.join(MODELS, name, "service-2.json.gz")


def load_model(config):
    """The pinned model named by the config, with the config's overlay merged in."""
    path = model_path(config["model"])
    if not os.path.exists(path):
        raise ConfigError(f"no pinned model {config['model']} (expected {os.path.relpath(path, ROOT)})")
    with gzip.open(path, "rt", encoding="utf-8") as f:
        model = json.load(f)
    overlay = config.get("overlay", {})
    for section in ("operations", "shapes"):
        for name, value in overlay.get(section, {}).items():
            if section == "operations":
                value = dict(value, name=name)
            model[section][name] = copy.deepcopy(value)
    return model


def operations_of(config, model):
    """The operations the config selects, in ascending order of name."""
    ops = config.get("operations", "all")
    if ops == "all":
        ops = sorted(model["operations"])
    for op in ops:
        if op not in model["operations"]:
            raise ConfigError(f"no operation {op} in the model")
    excluded = config.get("except", [])
    for op in excluded:
        if op not in model["operations"]:
            raise ConfigError(f"except: no operation {op} in the model")
    omitted = omitted_operations(config, model)
    return [op for op in ops if op not in excluded and op not in omitted]


def omitted_operations(config, model):
    """The model's operations the service does not know (`"omit"`): no
    record, no row, so a call of one is answered as any unknown name."""
    omitted = config.get("omit", [])
    for op in omitted:
        if op not in model["operations"]:
            raise ConfigError(f"omit: no operation {op} in the model")
    return set(omitted)


def row_operations(config, model):
    """The operations that get a row: the model's (the overlay's included)
    but the omitted ones, in ascending order of name."""
    omitted = omitted_operations(config, model)
    return sorted(op for op in model["operations"] if op not in omitted)


class Generator:
    def __init__(self, config, model):
        self.config = config
        self.model = model
        self.shapes = model["shapes"]
        self.namespace = config["namespace"]
        self.sorted_members = config.get("sorted_members", False)
        self.keep_empty = set()
        self.skip_empty = set()
        self.presence = set()
        self.always = set()
        self.model_order = set()
        self.equality = set()
        self.url_encoded = set()  # string shapes written percent-encoded in query and XML answers
        self.key_text = set()  # string shapes whose unholdable characters XML answers write as references
        self.key_references = set()  # output structures whose answers write key_text members so
        self.list_settings = {}
        self.custom = {}  # shape -> {"cpp", "codec", "include"}
        self.documents = set()
        self.apply_overrides(config.get("overrides", {}))
        for name, shape in self.shapes.items():
            if shape.get("type") == "structure" and shape.get("document"):
                self.documents.add(name)
        self.order = []  # structure names, holders after what they hold
        self.state = {}
        self.back_edges = set()
        self.ops = operations_of(config, model)
        for op in self.ops:
            o = model["operations"][op]
            for side in ("input", "output"):
                if side in o:
                    self.visit(o[side]["shape"])
        self.greedy = self.greedy_labels()

    # ---- overrides ----------------------------------------------------------------------

    def apply_overrides(self, overrides):
        for key, settings in overrides.items():
            shape_name, _, member = key.partition(".")
            shape = self.shapes.get(shape_name)
            if shape is None:
                raise ConfigError(f"override {key}: no shape {shape_name}")
            if member:
                unknown = set(settings) - MEMBER_OVERRIDES
                if unknown:
                    raise ConfigError(f"override {key}: unknown settings {sorted(unknown)}")
                if member not in shape.get("members", {}):
                    raise ConfigError(f"override {key}: no member {member}")
                if settings.get("drop"):
                    del shape["members"][member]
                    if member in shape.get("required", []):
                        shape["required"].remove(member)
                    continue
                if settings.get("optional"):
                    if member not in shape.get("required", []):
                        raise ConfigError(f"override {key}: the member is not required")
                    shape["required"].remove(member)
                if settings.get("keep_empty"):
                    self.keep_empty.add((shape_name, member))
                if settings.get("always"):
                    target = self.shapes[shape["members"][member]["shape"]]
                    if member in shape.get("required", []) or target["type"] in ("list", "map"):
                        raise ConfigError(f"override {key}: always applies to members not required that are "
                                          "neither lists nor maps (those take keep_empty)")
                    self.always.add((shape_name, member))
                if settings.get("skip_empty"):
                    target = self.shapes[shape["members"][member]["shape"]]
                    if member not in shape.get("required", []) or target["type"] not in ("list", "map"):
                        raise ConfigError(f"override {key}: skip_empty applies to required lists and maps")
                    self.skip_empty.add((shape_name, member))
                if settings.get("presence"):
                    target = self.shapes[shape["members"][member]["shape"]]
                    if member in shape.get("required", []) or target["type"] not in ("list", "map"):
                        raise ConfigError(f"override {key}: presence applies to lists and maps not required")
                    self.presence.add((shape_name, member))
                if "wire_name" in settings:
                    shape["members"][member]["locationName"] = settings["wire_name"]
                continue
            unknown = set(settings) - SHAPE_OVERRIDES
            if unknown:
                raise ConfigError(f"override {key}: unknown settings {sorted(unknown)}")
            kind = settings.get("type")
            if kind == "document":
                self.documents.add(shape_name)
            elif isinstance(kind, dict):
                if set(kind) != {"cpp", "codec", "include"}:
                    raise ConfigError(f"override {key}: a custom type names cpp, codec and include")
                self.custom[shape_name] = kind
            elif kind is not None:
                raise ConfigError(f"override {key}: type is \"document\" or a custom type")
            for opt, applies, marked in (("equality", "structure", self.equality),
                                         ("url_encoded", "string", self.url_encoded),
                                         ("key_text", "string", self.key_text),
                                         ("key_references", "structure", self.key_references)):
                if settings.get(opt):
                    if shape["type"] != applies or kind is not None:
                        raise ConfigError(f"override {key}: {opt} applies to {applies}s")
                    marked.add(shape_name)
            if settings.get("member_order") == "model":
                self.model_order.add(shape_name)
            elif "member_order" in settings:
                raise ConfigError(f"override {key}: member_order is \"model\"")
            for opt, kinds in (("flattened", ("list", "map")), ("member_name", ("list",)), ("keyed_entries", ("map",))):
                if opt in settings:
                    if shape["type"] not in kinds:
                        raise ConfigError(f"override {key}: {opt} applies to {' and '.join(k + 's' for k in kinds)}")
                    self.list_settings.setdefault(shape_name, {})[opt] = settings[opt]

    # ---- reachability -------------------------------------------------------------------

    def is_leaf(self, name):
        """Documents and custom types: read and written whole."""
        return name in self.documents or name in self.custom

    def visit(self, name):
        if name in self.state:
            return
        shape = self.shapes[name]
        self.state[name] = "visiting"
        kind = shape["type"]
        if self.is_leaf(name):
            pass
        elif kind == "structure":
            for mname, member in shape.get("members", {}).items():
                target = member["shape"]
                if (self.state.get(target) == "visiting" and self.shapes[target]["type"] == "structure"
                        and not self.is_leaf(target)):
                    self.back_edges.add((name, mname))
                self.visit(target)
        elif kind == "list":
            self.visit(shape["member"]["shape"])
        elif kind == "map":
            self.visit(shape["key"]["shape"])
            self.visit(shape["value"]["shape"])
        self.state[name] = "done"
        if kind == "structure" and not self.is_leaf(name):
            self.order.append(name)

    def greedy_labels(self):
        """Greedy labels ({Key+}) of the operations' request URIs, by input shape."""
        greedy = {}
        for op in self.ops:
            o = self.model["operations"][op]
            inp = o.get("input", {}).get("shape")
            for label in re.findall(r"\{([^}]+)\+\}", o.get("http", {}).get("requestUri", "")):
                greedy.setdefault(inp, set()).add(label)
        return greedy

    def used_documents(self):
        return sorted(n for n in self.documents if self.state.get(n) == "done")

    def used_custom(self):
        return sorted(n for n in self.custom if self.state.get(n) == "done")

    # ---- C++ types ----------------------------------------------------------------------

    def value_type(self, name):
        """The C++ type of a value of shape `name` (without optional)."""
        if name in self.documents:
            return name
        if name in self.custom:
            return self.custom[name]["cpp"]
        shape = self.shapes[name]
        kind = shape["type"]
        if kind in SCALARS:
            return SCALARS[kind]
        if kind == "list":
            return f"std::vector<{self.value_type(shape['member']['shape'])}>"
        if kind == "map":
            return f"std::map<std::string, {self.value_type(shape['value']['shape'])}>"
        if kind == "structure":
            return name
        raise ConfigError(f"unsupported shape type {kind} of {name}")

    def members_of(self, name):
        shape = self.shapes[name]
        members = shape.get("members", {})
        if self.sorted_members and name not in self.model_order:
            members = dict(sorted(members.items()))
        return members

    def field_of(self, struct, mname, member):
        """(C++ field type, field name, initializer, storage) of one member; storage is
        "plain", "optional" or "shared"."""
        target = member["shape"]
        shape = self.shapes[target]
        ctype = self.value_type(target)
        kind = shape["type"]
        required = mname in self.shapes[struct].get("required", [])
        storage = "plain"
        if self.is_leaf(target):
            storage = "plain"
        elif not required and kind not in ("list", "map") and (struct, mname) not in self.always:
            storage = "optional"
        elif not required and (struct, mname) in self.presence:
            storage = "optional"
        if (struct, mname) in self.back_edges:
            storage = "shared"
        full = {"plain": ctype, "optional": f"std::optional<{ctype}>", "shared": f"std::shared_ptr<{ctype}>"}[storage]
        init = ""
        if storage == "plain" and not self.is_leaf(target):
            if kind in ("integer", "long", "float", "double", "timestamp"):
                init = " = 0"
            elif kind == "boolean":
                init = " = false"
        return full, snake(mname), init, storage

    # ---- the records header -------------------------------------------------------------

    def records_header(self, banner):
        out = [banner, "#pragma once", ""]
        includes = ["<cstdint>", "<map>", "<memory>", "<optional>", "<string>", "<vector>"]
        custom_includes = sorted({self.custom[n]["include"] for n in self.used_custom()})
        documents = self.used_documents()
        direct_document = any(m["shape"] in documents for s in self.order
                              for m in self.shapes[s].get("members", {}).values())
        if custom_includes:
            out += [f'#include "{i}"' for i in custom_includes] + [""]
        if documents:
            # A document held directly needs the whole value; held in
            # containers only, a declaration does.
            out += ["#include <boost/json/value.hpp>" if direct_document else "#include <boost/json/fwd.hpp>", ""]
        # Where the declarations have a header of their own, the records
        # include it rather than declare every record a second time.
        declared = "operations_header" in self.config
        if declared:
            out += [f'#include "{include_path(declarations_path(self.config))}"', ""]
        out += [f"#include {i}" for i in includes] + ["", f"namespace {self.namespace} {{", ""]
        for name in documents:
            out += ["// Taken as received, whatever its form; the operations judge it.",
                    f"using {name} = boost::json::value;", ""]
        if not declared:
            out += [f"struct {name};" for name in self.order]
            out.append("")
        for name in self.order:
            out.append(f"struct {name} {{")
            for mname, member in self.members_of(name).items():
                full, field, init, _ = self.field_of(name, mname, member)
                out.append(f"    {full} {field}{init};")
            if name in self.equality:
                out += ["", f"    friend bool operator==(const {name}&, const {name}&) = default;"]
            out.append("};")
            out.append("")
        aliases = [] if declared else self.aliases()
        if aliases:
            out.append("// The operations' records under the names of the operation interface.")
            out += [f"using {alias} = {target};" for alias, target in aliases]
            out.append("")
        out.append(f"}}  // namespace {self.namespace}")
        return "\n".join(out) + "\n"

    def aliases(self):
        naming = self.config.get("aliases")
        if not naming:
            return []
        out = []
        for op in self.ops:
            o = self.model["operations"][op]
            for side in ("input", "output"):
                shape = o.get(side, {}).get("shape")
                alias = naming.get(side, "").replace("{op}", op)
                if shape and alias and alias != shape:
                    if alias in self.shapes:
                        raise ConfigError(f"alias {alias} would hide the model's shape of that name")
                    out.append((alias, shape))
        return out

    # ---- the tables header and sources -------------------------------------------------

    def table_sets(self, first_id):
        """One `TableSet` per table source: contiguous runs of records, about
        equal in members, each rendered into one constant object; the sets
        are numbered from `first_id`."""
        count = self.config.get("table_sources", 1)
        if count > SETS_PER_CONFIG:
            raise ConfigError(f"table_sources: at most {SETS_PER_CONFIG}")
        stem = os.path.splitext(self.config["tables"])[0]
        names = [f"{stem}.cpp"] if count == 1 else [f"{stem}_{i + 1}.cpp" for i in range(count)]
        weights = [max(1, len(self.shapes[n].get("members", {}))) for n in self.order]
        total = sum(weights)
        chunks = [[] for _ in range(count)]
        acc = 0
        for name, w in zip(self.order, weights):
            index = min(count - 1, acc * count // total)
            chunks[index].append(name)
            acc += w
        suffixes = [""] if count == 1 else [str(i + 1) for i in range(count)]
        home = {}
        sets = []
        for number, (path, chunk, suffix) in enumerate(zip(names, chunks, suffixes)):
            sets.append(TableSet(self, chunk, path, f"GeneratedTables{suffix}", first_id + number))
            for i, name in enumerate(chunk):
                home[name] = (f"kGeneratedTables{suffix}", i)
        for t in sets:
            t.home = home
            t.build()
        return sets

    def tables_header(self, banner, sets):
        records = self.config["records"]
        out = [banner, "#pragma once", "", '#include "protocol/record.h"', f'#include "{include_path(records)}"', "",
               f"namespace {self.namespace} {{", ""]
        for t in sets:
            out += t.declaration()
            out.append("")
        for t in sets:
            for i, name in enumerate(t.records):
                out.append(f"constexpr const ::velk::protocol::bind::RecordShape& record_shape(::velk::protocol::bind::Tag<{name}>) "
                           f"{{ return k{t.struct}.records[{i}]; }}")
        out += ["", f"}}  // namespace {self.namespace}"]
        return "\n".join(out) + "\n"

    def table_sources(self, banner, sets):
        return {t.path: t.render(banner) for t in sets}


def owned_patterns(config):
    """The files of a config's table sources, whatever their number."""
    stem = os.path.splitext(config["tables"])[0]
    return [f"{stem}.cpp", f"{stem}_[0-9]*.cpp"]


def include_path(path):
    """The include path of a file under src/ or tests/ (both are include roots)."""
    for prefix in ("src/", "tests/"):
        if path.startswith(prefix):
            return path[len(prefix):]
    return path


class TableSet:
    """One table source: the descriptions of some records, with the list and
    map types and the container stores they need, packed into one constant
    object whose entries refer to each other and to their names by offset
    (shape.h, `packed`); only what lies outside the set (the protocol's
    scalars and shared stores, the container operations, records of the
    service's other sets) is named by address, once, in its externals."""

    def __init__(self, gen, records, path, struct, id):
        self.id = id
        self.gen = gen
        self.records = records
        self.path = path
        self.struct = struct
        self.home = {}
        self.types, self.type_keys = [], {}
        self.stores, self.store_keys = [], {}
        self.members, self.slots = [], []
        self.record_entries = []
        self.externals, self.external_keys = [], {}
        self.strings, self.string_keys = [], {}
        self.string_size = 0

    # Names of the pool.
    def name(self, text):
        if text not in self.string_keys:
            self.string_keys[text] = self.string_size
            self.strings.append(text)
            self.string_size += len(text.encode())
        return f"{{{self.string_keys[text]}, {len(text.encode())}}}"

    def external(self, address):
        if address not in self.external_keys:
            self.external_keys[address] = len(self.externals)
            self.externals.append(address)
        return f"s::packed::external({self.external_keys[address]})"

    # Stores: how a C++ value is kept. Each gives a reference to a Store.
    def local_store(self, key, fields):
        if key not in self.store_keys:
            self.store_keys[key] = len(self.stores)
            self.stores.append((key, fields))
        return f"at::store({self.store_keys[key]})"

    def record_ref(self, shape_name):
        where, index = self.home[shape_name]
        if where == f"k{self.struct}":
            return f"at::record({index})"
        return self.external(f"&{where}.records[{index}]")

    def container_store(self, name, held, shared, make):
        ctype = self.gen.value_type(held)
        if ctype in shared and not self.gen.is_leaf(held):
            return self.external("&" + shared[ctype])
        kind = {"vector_store": "vector", "map_store": "map"}[make]
        ops = {"vector_store": "vector_ops", "map_store": "map_ops"}[make]
        return self.local_store(name, [f".kind = b::StoreKind::{kind}", f".p_element_ = {self.store(held)}",
                                       f".p_ops_ = {self.external(f'&b::{ops}<{ctype}>')}"])

    def store(self, shape_name):
        g = self.gen
        if shape_name in g.documents:
            return self.external("&b::stores::document")
        if shape_name in g.custom:
            c = g.custom[shape_name]
            ops = self.external("&b::custom_ops<" + c["codec"] + ", " + c["cpp"] + ">")
            return self.local_store(f"kStore{shape_name}", [".kind = b::StoreKind::custom", f".p_ops_ = {ops}"])
        shape = g.shapes[shape_name]
        kind = shape["type"]
        if kind in SCALARS:
            return self.external("&" + STORES[SCALARS[kind]])
        if kind == "structure":
            return self.local_store(f"kStore{shape_name}",
                                    [".kind = b::StoreKind::record", f".p_record_ = {self.record_ref(shape_name)}"])
        if kind == "list":
            return self.container_store(f"kStore{shape_name}", shape["member"]["shape"], LIST_STORES, "vector_store")
        if kind == "map":
            return self.container_store(f"kStore{shape_name}", shape["value"]["shape"], MAP_STORES, "map_store")
        raise ConfigError(f"unsupported shape type {kind} of {shape_name}")

    def member_store(self, shape_name, storage):
        """A reference to the store of a member: plain, optional or shared."""
        g = self.gen
        if storage == "plain":
            return self.store(shape_name)
        ctype = g.value_type(shape_name)
        if storage == "optional" and ctype in OPTIONAL_STORES and not g.is_leaf(shape_name):
            return self.external("&" + OPTIONAL_STORES[ctype])
        name = f"kStore{'Optional' if storage == 'optional' else 'Shared'}{shape_name}"
        kind, ops = ("optional", "optional_ops") if storage == "optional" else ("shared", "shared_ops")
        return self.local_store(name, [f".kind = b::StoreKind::{kind}", f".p_element_ = {self.store(shape_name)}",
                                       f".p_ops_ = {self.external(f'&b::{ops}<{ctype}>')}"])

    def wire_name(self, shape_name, member=None):
        """What a reference made by `wire` names, for the comments."""
        g = self.gen
        if g.is_leaf(shape_name):
            return "s::document"
        shape = g.shapes[shape_name]
        kind = shape["type"]
        if kind in WIRE_SCALARS:
            return WIRE_SCALARS[kind]
        if kind == "structure":
            return shape_name
        settings = g.list_settings.get(shape_name, {})
        flattened = bool((member or {}).get("flattened") or shape.get("flattened") or settings.get("flattened"))
        # A member may flatten a list its shape does not: that is a type of its own.
        own = shape.get("flattened") or settings.get("flattened")
        return f"kType{shape_name}{'Flat' if flattened and not own else ''}"

    # Wire types: what the codecs walk. Each gives a reference to a Type.
    def wire(self, shape_name, member=None):
        g = self.gen
        if g.is_leaf(shape_name):
            return self.external("&s::document")
        shape = g.shapes[shape_name]
        kind = shape["type"]
        if kind in WIRE_SCALARS:
            return self.external("&" + WIRE_SCALARS[kind])
        if kind == "structure":
            where, index = self.home[shape_name]
            if where == f"k{self.struct}":
                return f"at::record_type({index})"
            return self.external(f"&{where}.records[{index}].type")
        settings = g.list_settings.get(shape_name, {})
        flattened = bool((member or {}).get("flattened") or shape.get("flattened") or settings.get("flattened"))
        member_name, key_name, value_name = "member", "key", "value"
        if kind == "list":
            element = shape["member"]["shape"]
            member_name = settings.get("member_name") or shape["member"].get("locationName") or member_name
        elif kind == "map":
            element = shape["value"]["shape"]
            key_name = shape["key"].get("locationName") or key_name
            value_name = shape["value"].get("locationName") or value_name
            keyed = settings.get("keyed_entries")
            if isinstance(keyed, list):
                key_name, value_name = keyed
        else:
            raise ConfigError(f"unsupported shape type {kind} of {shape_name}")
        key = self.wire_name(shape_name, member)
        if key not in self.type_keys:
            index = len(self.types)
            self.type_keys[key] = index
            self.types.append(None)
            fields = [f".kind = s::Kind::{kind}", ".member_name_ = {}", ".key_name_ = {}", ".value_name_ = {}"]
            if flattened:
                fields.append(".flattened = true")
            if kind == "map" and settings.get("keyed_entries"):
                fields.append(".keyed_entries = true")
            fields += [f".back_ = at::type({index})", f".p_element_ = {self.wire(element)}",
                       f".p_name_ = {self.name(shape_name)}", f".p_member_name_ = {self.name(member_name)}",
                       f".p_key_name_ = {self.name(key_name)}", f".p_value_name_ = {self.name(value_name)}"]
            about = f'{key}: {kind} of {self.wire_name(element)}'
            about += f', member "{member_name}"' if kind == "list" else f', key "{key_name}", value "{value_name}"'
            if flattened:
                about += ", flattened"
            if kind == "map" and settings.get("keyed_entries"):
                about += ", keyed entries"
            self.types[index] = (about, fields)
        return f"at::type({self.type_keys[key]})"

    def leaf_kind(self, shape_name):
        g = self.gen
        if g.is_leaf(shape_name):
            return "document"
        shape = g.shapes[shape_name]
        if shape["type"] == "list":
            return self.leaf_kind(shape["member"]["shape"])
        if shape["type"] == "map":
            return self.leaf_kind(shape["value"]["shape"])
        return shape["type"]

    def member_entry(self, index, struct, mname, member):
        g = self.gen
        shape = g.shapes[struct]
        target = member["shape"]
        mshape = g.shapes[target]
        required = mname in shape.get("required", [])
        flags = []
        if required:
            flags.append("s::required")
            if (struct, mname) in g.skip_empty:
                flags.append("s::skip_empty")
        elif (mshape["type"] in ("list", "map") and (struct, mname) not in g.keep_empty
              and (struct, mname) not in g.presence and not g.is_leaf(target)):
            # Absent and empty are one state of the record; write neither.
            flags.append("s::skip_empty")
        if member.get("xmlAttribute"):
            flags.append("s::xml_attribute")
        if target in g.url_encoded:
            flags.append("s::url_encoded")
        if target in g.key_text:
            flags.append("s::key_text")
        location = "body"
        loc_name = ""
        where = member.get("location")
        name = member.get("locationName")
        if where == "header":
            location, loc_name = "header", name or mname
        elif where == "headers":
            location, loc_name = "headers", name or ""
        elif where == "querystring":
            if mshape["type"] == "map":
                location = "query_map"
            else:
                location, loc_name = "query", name or mname
        elif where == "uri":
            loc_name = name or mname
            location = "uri_greedy" if loc_name in g.greedy.get(struct, ()) else "uri"
        elif where == "statusCode":
            location = "status_code"
        elif name and name != mname:
            loc_name = name
        if shape.get("payload") == mname:
            location = "payload"
        ts = "protocol_default"
        if self.leaf_kind(target) == "timestamp":
            fmt = member.get("timestampFormat") or mshape.get("timestampFormat")
            ts = TIMESTAMP_FORMATS.get(fmt, "protocol_default")
        ns = member.get("xmlNamespace", {}).get("uri") if isinstance(member.get("xmlNamespace"), dict) else None
        args = ["P", f"at::member({index})", self.name(mname), self.wire(target, member), " | ".join(flags) or "0"]
        if location != "body" or ts != "protocol_default" or ns:
            args += [self.name(loc_name) if loc_name else "{}", f"Location::{location}", f"TimestampFormat::{ts}"]
            if ns:
                args.append(self.name(ns))
        elif loc_name:
            args.append(self.name(loc_name))
        while args[-1] == "0" and len(args) == 5:
            args.pop()
        about = f"{mname}: {self.wire_name(target, member)}"
        if loc_name:
            about += f' as "{loc_name}"'
        if location != "body":
            about += f", {location}"
        return "s::Member{" + ", ".join(args) + "}" + f",  // {about}"

    def build(self):
        g = self.gen
        for index, name in enumerate(self.records):
            members = g.members_of(name)
            first_member, first_slot = len(self.members), len(self.slots)
            for mname, member in members.items():
                _, field, _, storage = g.field_of(name, mname, member)
                self.members.append(self.member_entry(len(self.members), name, mname, member))
                store = self.member_store(member["shape"], storage)
                self.slots.append(f"b::Slot{{.offset = offsetof({name}, {field}), .back_ = at::slot({len(self.slots)}), "
                                  f".p_store_ = {store}}},")
            count = len(members)
            type_fields = [".kind = s::Kind::structure", ".member_name_ = {}", ".key_name_ = {}", ".value_name_ = {}"]
            if name in g.key_references:
                type_fields.append(".key_references = true")
            type_fields.append(f".back_ = at::record_type({index})")
            if count:
                type_fields += [f".p_members_ = at::members_from({first_member})", f".p_member_count_ = {count}"]
            type_fields += [f".p_name_ = {self.name(name)}", f".p_member_name_ = {self.name('member')}",
                            f".p_key_name_ = {self.name('key')}", f".p_value_name_ = {self.name('value')}"]
            record = [f".type = s::Type{{{', '.join(type_fields)}}}", f".back_ = at::record({index})"]
            if count:
                record += [f".p_slots_ = at::slots_from({first_slot})", f".p_slot_count_ = {count}"]
            about = f"{name}, key references" if name in g.key_references else name
            self.record_entries.append(f"b::RecordShape{{{', '.join(record)}}},  // {about}")

    def arrays(self):
        """(field, element type, count) of the set's arrays, the empty ones left out."""
        out = [("types", "::velk::protocol::shape::Type", len(self.types)),
               ("members", "::velk::protocol::shape::Member", len(self.members)),
               ("stores", "::velk::protocol::bind::Store", len(self.stores)),
               ("slots", "::velk::protocol::bind::Slot", len(self.slots)),
               ("records", "::velk::protocol::bind::RecordShape", len(self.record_entries))]
        return [a for a in out if a[2]]

    def declaration(self):
        out = [f"struct {self.struct} {{", "    ::velk::protocol::shape::packed::Set head;"]
        out += [f"    {t} {f}[{n}];" for f, t, n in self.arrays() if f != "externals"]
        out.append(f"    char strings[{self.string_size + 1}];")
        out += ["};", f"extern const {self.struct} k{self.struct};"]
        return out

    def render(self, banner):
        g = self.gen
        tables = g.config["tables"]
        custom_includes = sorted({g.custom[n]["include"] for n in g.used_custom()})
        documents = g.used_documents()
        out = [banner, f'#include "{include_path(tables)}"', "", '#include "protocol/record_ops.h"']
        out += [f'#include "{i}"' for i in custom_includes]
        if documents:
            out.append("")
            out.append("#include <boost/json/value.hpp>")
        out += ["", "#include <cstddef>", "#include <cstdint>", "",
                "// Records holding a std::map are not standard-layout, so offsetof is only",
                "// conditionally supported for them; it is exact on every compiler we build",
                "// with, as the records have no virtual bases.",
                '#pragma GCC diagnostic ignored "-Winvalid-offsetof"', "",
                f"namespace {g.namespace} {{", "", "namespace {", "",
                "namespace b = ::velk::protocol::bind;", "namespace s = ::velk::protocol::shape;",
                "using s::Location;", "using s::TimestampFormat;", f"using Set = {self.struct};",
                "constexpr s::Member::Packed P{};", "using at = b::PackedLayout<Set>;", ""]
        # The addresses outside the set, named once: they are the only ones
        # the loader relocates.
        if self.externals:
            out.append("constexpr const void* kExternals[] = {")
            out += [f"    {e}," for e in self.externals]
            out += ["};", f"[[maybe_unused]] const bool kEnrolled = s::packed::enroll({self.id}, kExternals);"]
        out += ["", "}  // namespace", ""]
        out += [f"constexpr Set k{self.struct}{{", f"    .head = {{offsetof(Set, strings), {self.id}}},"]

        def array(field, lines):
            if not lines:
                return []
            return [f"    .{field} = {{"] + [f"        {l}" for l in lines] + ["    },"]

        out += array("types", [f"s::Type{{{', '.join(f)}}},  // {k}" for k, f in self.types])
        out += array("members", self.members)
        out += array("stores", [f"b::Store{{.kind = {f[0][len('.kind = '):]}, .back_ = at::store({i}), "
                                f"{', '.join(f[1:])}}},  // {k}" for i, (k, f) in enumerate(self.stores)])
        out += array("slots", self.slots)
        out += array("records", self.record_entries)
        out.append("    .strings =")
        pool = "".join(self.strings)
        for i in range(0, len(pool), 100):
            out.append(f"        {cpp_string(pool[i:i + 100])}")
        if not pool:
            out.append('        ""')
        out += ["};", "", f"}}  // namespace {g.namespace}"]
        return "\n".join(out) + "\n"


def banner_of(config_path, model, config, what):
    meta = model["metadata"]
    overlay = " with its overlay" if config.get("overlay") else ""
    return (f"// Generated by tools/regen_shapes.py from {config_path} and the pinned\n"
            f"// {meta.get('serviceId', '')} service model ({meta.get('apiVersion', '')}){overlay}: {what}.\n"
            f"// Regenerate rather than edit (tools/README.md).")


def generate(config_path, config, first_set_id=1):
    """The files one config makes, by path relative to the repository; its
    table sets are numbered from `first_set_id`."""
    model = load_model(config)
    gen = Generator(config, model)
    ops = gen.ops
    files = {}
    files[config["records"]] = gen.records_header(banner_of(
        config_path, model, config, f"the records of {len(ops)} operations as plain structs"))
    sets = gen.table_sets(first_set_id)
    files[config["tables"]] = gen.tables_header(banner_of(
        config_path, model, config, f"the descriptions of the records in {os.path.basename(config['records'])}"), sets)
    files.update(gen.table_sources(banner_of(
        config_path, model, config, f"the descriptions of the records in {os.path.basename(config['records'])}"), sets))
    if "routes" in config:
        files[config["routes"]["header"]] = routes_header(gen, banner_of(
            config_path, model, config, f"the REST route table of {len(ops)} operations"))
    if "operations_header" in config:
        all_ops = row_operations(config, model)
        files[config["operations_header"]] = operations_header(gen, all_ops, banner_of(
            config_path, model, config, f"a row for each of the {len(all_ops)} operations of the model"))
        files[declarations_path(config)] = declarations_header(gen, banner_of(
            config_path, model, config, f"declarations of the records in {os.path.basename(config['records'])}"))
    if "issues_credentials" in config:
        names = credential_operations(config, model)
        files[config["issues_credentials"]["header"]] = credentials_header(gen, names, banner_of(
            config_path, model, config, f"the {len(names)} operations of the model that hand out a credential or a token"))
    if "constraints" in config:
        rows = constraint_rows(config, model)
        files[config["constraints"]["header"]] = constraints_header(gen, rows, banner_of(
            config_path, model, config, f"the model's length and pattern constraints on {len(rows)} request parameters"))
    if "enums" in config:
        shapes = config["enums"]["shapes"]
        files[config["enums"]["header"]] = enums_header(gen, model, shapes, banner_of(
            config_path, model, config, f"the values of the enumerations {', '.join(shapes)}"))
    return files, gen


def enums_header(gen, model, shapes, banner):
    """`k{Shape}Values`: the values of each named enumeration shape, in the
    model's order, for the handlers that refuse any other value."""
    out = [banner, "#pragma once", "", "#include <string_view>", "", f"namespace {gen.namespace} {{", ""]
    for name in shapes:
        shape = model["shapes"].get(name)
        if not shape or shape.get("type") != "string" or "enum" not in shape:
            raise ConfigError(f"enums: no enumeration {name} in the model")
        out.append(f"inline constexpr std::string_view k{name}Values[] = {{")
        out += [f"    {cpp_string(v)}," for v in shape["enum"]]
        out += ["};", ""]
    out.append(f"}}  // namespace {gen.namespace}")
    return "\n".join(out) + "\n"


def constraint_rows(config, model):
    """(operation, parameter, min, max, pattern, names_stored) for every
    top-level input member of the service's operations whose shape
    `"constraints"."shapes"` names, from the model's `min`, `max` and
    `pattern`; sorted. A member `"constraints"."makes"` lists under its
    operation makes a name; every other names a stored thing."""
    wanted = config["constraints"]["shapes"]
    makes = config["constraints"].get("makes", {})
    for name in wanted:
        shape = model["shapes"].get(name)
        if not shape or shape.get("type") != "string":
            raise ConfigError(f"constraints: no string shape {name} in the model")
    omitted = omitted_operations(config, model)
    rows = []
    made = set()
    for op in sorted(model["operations"]):
        inp = model["operations"][op].get("input", {}).get("shape")
        if op in omitted or not inp:
            continue
        for member, ref in sorted(model["shapes"][inp].get("members", {}).items()):
            if ref["shape"] not in wanted:
                continue
            shape = model["shapes"][ref["shape"]]
            parameter = ref.get("locationName", member)
            names_stored = parameter not in makes.get(op, [])
            if not names_stored:
                made.add((op, parameter))
            rows.append((op, parameter, shape.get("min", 0), shape.get("max", -1), shape.get("pattern", ""),
                         names_stored))
    for op, parameters in makes.items():
        for parameter in parameters:
            if (op, parameter) not in made:
                raise ConfigError(f"constraints: makes names {op}.{parameter}, which has no constraint")
    return rows


def constraints_header(gen, rows, banner):
    """`kConstraints`: the model's constraints on request parameters, which
    the query entry checks before an operation runs (`velk::kit::QueryOptions`)."""
    out = [banner, "#pragma once", "", '#include "kit/constraints.h"', "", f"namespace {gen.namespace} {{", "",
           "inline constexpr ::velk::kit::ParameterConstraint kConstraints[] = {"]
    out += [f"    {{{cpp_string(op)}, {cpp_string(member)}, {lo}, {hi}, {cpp_string(pattern)}, "
            f"{'true' if names_stored else 'false'}}},"
            for op, member, lo, hi, pattern, names_stored in rows]
    out += ["};", "", f"}}  // namespace {gen.namespace}"]
    return "\n".join(out) + "\n"


def declarations_path(config):
    """Where the records are declared: `"declarations"`, else
    generated_declarations.h beside the operations header."""
    return config.get("declarations") or os.path.join(os.path.dirname(config["operations_header"]),
                                                      "generated_declarations.h")


def declarations_header(gen, banner):
    """Every record declared, and the operation aliases: what a service's own
    headers name its handlers' records by, without the records header."""
    out = [banner, "#pragma once", "", f"namespace {gen.namespace} {{", ""]
    out += [f"struct {name};" for name in gen.order]
    aliases = gen.aliases()
    if aliases:
        out.append("")
        out += [f"using {alias} = {target};" for alias, target in aliases]
    out += ["", f"}}  // namespace {gen.namespace}"]
    return "\n".join(out) + "\n"


def holds_secret(model, shape_name, seen=None):
    """Whether a shape reaches a member the model marks `sensitive` (a
    secret key, a password, a token, an MFA seed)."""
    seen = set() if seen is None else seen
    if shape_name in seen:
        return False
    seen.add(shape_name)
    shape = model["shapes"][shape_name]
    if shape.get("sensitive"):
        return True
    refs = list(shape.get("members", {}).values()) + [shape[k] for k in ("member", "key", "value") if k in shape]
    return any(ref.get("sensitive") or holds_secret(model, ref["shape"], seen) for ref in refs)


def credential_operations(config, model):
    """The model's operations that hand out a credential or a token, the
    omitted ones included: those whose output holds a secret, and those
    `"issues_credentials"."also"` names (operations that make a credential
    of what the caller sends: a password, a public key). Sorted by name."""
    also = config["issues_credentials"].get("also", [])
    for op in also:
        if op not in model["operations"]:
            raise ConfigError(f"issues_credentials: no operation {op} in the model")
    found = {op for op, o in model["operations"].items()
             if "output" in o and holds_secret(model, o["output"]["shape"])}
    return sorted(found | set(also))


def credentials_header(gen, names, banner):
    """`kIssuesCredentials`: the names of the operations that hand out a
    credential, for the service's catalogue row (`issues_credentials`)."""
    out = [banner, "#pragma once", "", "#include <string_view>", "", f"namespace {gen.namespace} {{", "",
           "// Never a read, whatever its name says: its answer holds a secret, or it makes a credential.",
           "inline constexpr std::string_view kIssuesCredentials[] = {"]
    out += [f"    {cpp_string(op)}," for op in names]
    out += ["};", "", f"}}  // namespace {gen.namespace}"]
    return "\n".join(out) + "\n"


OPERATION_TABLES = {
    # kind: (reading row, unread row); "xml": REST-XML rows that answer the
    # request as it came (S3), rows of the same table kind
    "rows": ("not_implemented", "not_implemented_unread"),
    "xml": ("xml_not_implemented", "xml_not_implemented_unread"),
}


def operations_header(gen, all_ops, banner):
    """`model_operations<State>`: one row per operation of the model (the
    overlay's included, the omitted ones left out), in ascending order of
    name. A selected operation's
    row reads its input record and answers 501; an operation the config
    leaves out (the event-stream ones) or without input answers 501 unread.
    A service's operations.cpp lays its own rows over these
    (`velk::kit::with_rows`)."""
    config = gen.config
    kind = config.get("operations_table", "rows")
    if kind not in OPERATION_TABLES:
        raise ConfigError(f"operations_table is one of {sorted(OPERATION_TABLES)}")
    reading, unread = OPERATION_TABLES[kind]
    selected = set(gen.ops)
    out = [banner, "#pragma once", "", '#include "kit/runner.h"', f'#include "{include_path(config["tables"])}"',
           "", "#include <array>", "", f"namespace {gen.namespace} {{", "",
           "// Every operation answers 501 until the service's own row replaces it.",
           "template <class State>",
           f"inline constexpr std::array<::velk::kit::Operation<State>, {len(all_ops)}> model_operations{{{{"]
    for op in all_ops:
        inp = gen.model["operations"][op].get("input", {}).get("shape")
        if op in selected and inp:
            out.append(f"    ::velk::kit::{reading}<State, {inp}>({cpp_string(op)}),")
        else:
            out.append(f"    ::velk::kit::{unread}<State>({cpp_string(op)}),")
    out += ["}};", "", f"}}  // namespace {gen.namespace}"]
    return "\n".join(out) + "\n"


def routes_header(gen, banner):
    """A REST service's route table in the service kit's form
    (`velk::kit::Route`), one route per operation in ascending order of
    name: the model's method and request URI (with its fixed query part, which
    the kit's matcher prefers over a plain route of the same path) and its
    success status (`http.responseCode`, else 200). Required query members
    are no condition of a route: their absence is the reader's
    MissingParameter."""
    routes = gen.config["routes"]
    name = routes.get("name", "ROUTES")
    out = [banner, "#pragma once", "", '#include "kit/call_record.h"', "", f"namespace {gen.namespace} {{", "",
           f"inline constexpr ::velk::kit::Route {name}[] = {{"]
    for op in sorted(gen.ops):
        http = gen.model["operations"][op].get("http")
        if not http:
            raise ConfigError(f"operation {op} has no http binding")
        out.append(f"    {{{cpp_string(op)}, {cpp_string(http['method'])}, {cpp_string(http['requestUri'])}, "
                   f"{http.get('responseCode', 200)}}},")
    out += ["};", "", f"}}  // namespace {gen.namespace}"]
    return "\n".join(out) + "\n"
