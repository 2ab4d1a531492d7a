// Object listings: ListObjects, ListObjectsV2 and ListObjectVersions, with
// prefix, delimiter, paging and encoding-type=url.
#include "services/s3/acl.h"
#include "services/s3/operations.h"
#include "services/s3/wire.h"
#include "services/s3/rules.h"

#include "kit/runner.h"
#include "protocol/query_shape.h"
#include "protocol/scalars.h"
#include "protocol/xml_writer.h"
#include "services/s3/generated_tables.h"

#include <cctype>
#include <limits>

namespace velk::s3 {

namespace {

using service::in_read;

constexpr std::int64_t kBatch = 1000;

// How many rows a walk reads at once: what the page may still take (and one
// more, to know whether it is truncated), but after a seek past a rolled-up
// prefix only one row, doubling while the rows that follow are answered, so
// that a listing by delimiter reads one row of each prefix and none of the
// keys below it.
class Batch {
public:
    explicit Batch(std::int32_t max_keys) : size_(std::min<std::int64_t>(kBatch, std::int64_t{max_keys} + 1)) {}
    std::int64_t size() const { return size_; }
    void after_seek() { size_ = 1; }
    void after_full_batch() { size_ = std::min(kBatch, size_ * 2); }

private:
    std::int64_t size_;
};
// Above every byte a UTF-8 key can hold: the upper bound of "starts with p".
constexpr std::string_view kPastPrefix = "\xff";

struct ListParams {
    std::string prefix;
    std::optional<std::string> delimiter;
    std::int32_t max_keys = 1000;
    bool url = false;
};

core::Result<ListParams> list_params(const std::optional<std::string>& prefix,
                                     const std::optional<std::string>& delimiter,
                                     const std::optional<std::int32_t>& max_keys,
                                     const std::optional<std::string>& encoding_type) {
    ListParams p;
    p.prefix = prefix.value_or("");
    if (delimiter && !delimiter->empty()) p.delimiter = delimiter;
    if (max_keys && *max_keys < 0) return core::fail(errors::invalid_argument("max-keys cannot be negative"));
    p.max_keys = std::min(max_keys.value_or(1000), 1000);
    if (encoding_type && *encoding_type != "url")
        return core::fail(errors::invalid_argument("Invalid Encoding Method specified in Request"));
    p.url = encoding_type.has_value();
    return p;
}

// The common prefix a key rolls up into, if any.
std::optional<std::string> common_prefix(const ListParams& p, const std::string& key) {
    if (!p.delimiter) return std::nullopt;
    auto at = key.find(*p.delimiter, p.prefix.size());
    if (at == std::string::npos) return std::nullopt;
    return key.substr(0, at + p.delimiter->size());
}

struct Page {
    std::vector<ObjectRow> contents;
    std::vector<std::string> prefixes;
    bool truncated = false;
    std::string last;  // the last key or common prefix returned
};

// Walks the latest versions from after `start_after` in key order.
core::Result<Page> walk_latest(core::sqlite::Connection& db, const std::string& bucket, const ListParams& p,
                               std::optional<std::string> after) {
    Page page;
    if (p.max_keys == 0) return page;
    std::int32_t count = 0;
    const std::optional<std::string> marker = after;
    Batch batch(p.max_keys);
    for (;;) {
        auto rows = VELK_TRY(store::list_latest(db, bucket, p.prefix, after, batch.size()));
        if (rows.empty()) return page;
        bool seeked = false;
        for (auto& row : rows) {
            after = row.key;
            if (!row.key.starts_with(p.prefix)) return page;  // past the prefix: nothing further matches
            auto cp = common_prefix(p, row.key);
            if (cp && marker && marker->starts_with(*cp)) {
                // The marker is inside this rolled-up prefix: it was answered already.
                after = *cp + std::string(kPastPrefix);
                seeked = true;
                break;
            }
            if (count == p.max_keys) {
                page.truncated = true;
                return page;
            }
            ++count;
            if (cp) {
                page.prefixes.push_back(*cp);
                page.last = *cp;
                after = *cp + std::string(kPastPrefix);
                seeked = true;
                break;  // continue the walk after the whole rolled-up prefix
            }
            page.last = row.key;
            page.contents.push_back(std::move(row));
        }
        if (seeked) batch.after_seek();
        else if (static_cast<std::int64_t>(rows.size()) < batch.size()) return page;
        else batch.after_full_batch();
    }
}

std::string encoded(const ListParams& p, const std::string& s) { return p.url ? url_encode_key(s) : s; }

model::Object object_entry(const ListParams& p, const ObjectRow& row, bool with_owner) {
    model::Object o;
    for (const auto& [algorithm, value] : row.checksums) {
        (void)value;
        std::string upper = algorithm;
        for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        o.checksum_algorithm.push_back(std::move(upper));
    }
    o.e_tag = row.etag;
    o.key = encoded(p, row.key);
    o.last_modified = row.last_modified;
    if (with_owner) o.owner = model::canonical_owner();
    o.size = row.size;
    o.storage_class = row.storage_class;
    return o;
}

std::vector<model::CommonPrefix> prefix_entries(const ListParams& p, const std::vector<std::string>& prefixes) {
    std::vector<model::CommonPrefix> out;
    out.reserve(prefixes.size());
    for (const auto& prefix : prefixes) out.push_back({encoded(p, prefix)});
    return out;
}

template <class F>
core::Result<Page> read_page(State& state, const std::string& bucket_name,
                             const std::optional<std::string>& expected_owner, F&& walk) {
    return in_read(state, [&](core::sqlite::Connection& db, std::vector<std::string>&) -> core::Result<Page> {
        auto bucket = VELK_TRY(wire::load_bucket(db, bucket_name, expected_owner));
        return walk(db, bucket.name);
    });
}

}  // namespace

core::Result<model::ListObjectsOutput> list_objects(State& state, const core::RequestContext&,
                                                    model::ListObjectsRequest input) {
    auto p = VELK_TRY(list_params(input.prefix, input.delimiter, input.max_keys, input.encoding_type));
    const std::optional<std::string>& marker = input.marker;
    auto page = read_page(
        state, input.bucket, input.expected_bucket_owner,
        [&](core::sqlite::Connection& db, const std::string& bucket) { return walk_latest(db, bucket, p, marker); });
    if (!page) return core::fail(std::move(page.error()));
    model::ListObjectsOutput out;
    out.name = input.bucket;
    out.prefix = encoded(p, p.prefix);
    out.marker = encoded(p, marker.value_or(""));
    if (page->truncated && p.delimiter) out.next_marker = encoded(p, page->last);
    out.max_keys = p.max_keys;
    if (p.delimiter) out.delimiter = encoded(p, *p.delimiter);
    out.is_truncated = page->truncated;
    out.contents.reserve(page->contents.size());
    for (const auto& row : page->contents) out.contents.push_back(object_entry(p, row, true));
    out.common_prefixes = prefix_entries(p, page->prefixes);
    if (p.url) out.encoding_type = "url";
    return out;
}

core::Result<model::ListObjectsV2Output> list_objects_v2(State& state, const core::RequestContext&,
                                                         model::ListObjectsV2Request input) {
    auto p = VELK_TRY(list_params(input.prefix, input.delimiter, input.max_keys, input.encoding_type));
    const std::optional<std::string>& token = input.continuation_token;
    std::optional<std::string> after = input.start_after;
    if (token) {
        auto decoded = protocol::base64::decode(*token);
        if (!decoded || decoded->empty() || !decoded->starts_with("k:"))
            return core::fail(errors::invalid_argument("The continuation token provided is incorrect"));
        after = decoded->substr(2);
    }
    auto page = read_page(
        state, input.bucket, input.expected_bucket_owner,
        [&](core::sqlite::Connection& db, const std::string& bucket) { return walk_latest(db, bucket, p, after); });
    if (!page) return core::fail(std::move(page.error()));
    model::ListObjectsV2Output out;
    out.name = input.bucket;
    out.prefix = encoded(p, p.prefix);
    out.max_keys = p.max_keys;
    out.key_count = static_cast<std::int32_t>(page->contents.size() + page->prefixes.size());
    if (p.delimiter) out.delimiter = encoded(p, *p.delimiter);
    out.is_truncated = page->truncated;
    out.continuation_token = token;
    if (page->truncated) {
        // A rolled-up prefix continues past everything under it.
        std::string resume = page->last;
        if (!page->prefixes.empty() && page->prefixes.back() == page->last) resume += std::string(kPastPrefix);
        out.next_continuation_token = protocol::base64::encode("k:" + resume);
    }
    if (input.start_after) out.start_after = encoded(p, *input.start_after);
    bool with_owner = input.fetch_owner.value_or(false);
    out.contents.reserve(page->contents.size());
    for (const auto& row : page->contents) out.contents.push_back(object_entry(p, row, with_owner));
    out.common_prefixes = prefix_entries(p, page->prefixes);
    if (p.url) out.encoding_type = "url";
    return out;
}

core::Result<model::ListObjectVersionsOutput> list_object_versions(State& state, const core::RequestContext&,
                                                                   model::ListObjectVersionsRequest input) {
    auto params = VELK_TRY(list_params(input.prefix, input.delimiter, input.max_keys, input.encoding_type));
    const ListParams& p = params;
    const std::string key_marker = input.key_marker.value_or("");
    const std::string version_marker = input.version_id_marker.value_or("");
    struct VersionPage {
        std::vector<ObjectRow> rows;
        std::vector<std::string> prefixes;
        bool truncated = false;
        std::string next_key, next_version;
    };
    auto page =
        in_read(state, [&](core::sqlite::Connection& db, std::vector<std::string>&) -> core::Result<VersionPage> {
            auto bucket = VELK_TRY(wire::load_bucket(db, input.bucket, input.expected_bucket_owner));
            VersionPage out;
            std::string from = key_marker;
            std::int64_t max_seq = -1;  // after the key marker: nothing of that key
            if (key_marker.empty()) {
                from = p.prefix;
                max_seq = std::numeric_limits<std::int64_t>::max();
            } else if (!version_marker.empty()) {
                auto v = VELK_TRY(store::find_object(db, bucket.name, key_marker, version_marker, false));
                if (v) max_seq = v->seq;
            }
            if (p.max_keys == 0) return out;
            std::int32_t count = 0;
            Batch batch(p.max_keys);
            for (;;) {
                auto rows = VELK_TRY(store::list_versions(db, bucket.name, from, max_seq, batch.size()));
                if (rows.empty()) return out;
                bool seeked = false;
                for (auto& row : rows) {
                    from = row.key;
                    max_seq = row.seq;
                    if (!row.key.starts_with(p.prefix)) {
                        if (row.key > p.prefix) return out;
                        continue;
                    }
                    auto cp = common_prefix(p, row.key);
                    if (cp && !key_marker.empty() && key_marker.starts_with(*cp)) {
                        from = *cp + std::string(kPastPrefix);
                        max_seq = -1;
                        seeked = true;
                        break;
                    }
                    if (count == p.max_keys) {
                        out.truncated = true;
                        return out;
                    }
                    ++count;
                    if (cp) {
                        out.prefixes.push_back(*cp);
                        out.next_key = *cp;
                        out.next_version.clear();
                        from = *cp + std::string(kPastPrefix);
                        max_seq = -1;
                        seeked = true;
                        break;
                    }
                    out.next_key = row.key;
                    out.next_version = row.version_id;
                    out.rows.push_back(std::move(row));
                }
                if (seeked) batch.after_seek();
                else if (static_cast<std::int64_t>(rows.size()) < batch.size()) return out;
                else batch.after_full_batch();
            }
        });
    if (!page) return core::fail(std::move(page.error()));
    model::ListObjectVersionsOutput out;
    out.name = input.bucket;
    out.prefix = encoded(p, p.prefix);
    out.key_marker = encoded(p, key_marker);
    out.version_id_marker = version_marker;
    if (page->truncated) {
        out.next_key_marker = encoded(p, page->next_key);
        if (!page->next_version.empty()) out.next_version_id_marker = page->next_version;
    }
    out.max_keys = p.max_keys;
    if (p.delimiter) out.delimiter = encoded(p, *p.delimiter);
    out.is_truncated = page->truncated;
    // Rows come in listing order; the answer interleaves the two lists again
    // in that order (keys ascending, newest first within a key).
    for (const auto& row : page->rows) {
        if (row.delete_marker) {
            model::DeleteMarkerEntry m;
            m.is_latest = row.is_latest;
            m.key = encoded(p, row.key);
            m.last_modified = row.last_modified;
            m.owner = model::canonical_owner();
            m.version_id = row.version_id;
            out.delete_markers.push_back(std::move(m));
        } else {
            model::ObjectVersion v;
            v.e_tag = row.etag;
            v.is_latest = row.is_latest;
            v.key = encoded(p, row.key);
            v.last_modified = row.last_modified;
            v.owner = model::canonical_owner();
            v.size = row.size;
            v.storage_class = row.storage_class;
            v.version_id = row.version_id;
            out.versions.push_back(std::move(v));
        }
    }
    out.common_prefixes = prefix_entries(p, page->prefixes);
    if (p.url) out.encoding_type = "url";
    return out;
}

namespace {

// One listing entry as its record describes it.
template <class T>
void write_entry(protocol::xml::XmlWriter& w, std::string_view name, const T& entry) {
    w.start(name);
    protocol::xml::write_shape(protocol::bind::shape_of<T>, protocol::bind::unbind(entry), w);
    w.end(name);
}

// Whether the delete marker `m` comes before the version `v` in listing
// order: keys ascending (compared as stored, before any url encoding), then
// newest first. Within one second the latest entry leads and a delete
// marker goes before a version.
bool marker_first(const model::DeleteMarkerEntry& m, const model::ObjectVersion& v, bool url) {
    std::string mk = m.key.value_or(""), vk = v.key.value_or("");
    if (url) {
        mk = protocol::url::percent_decode(mk);
        vk = protocol::url::percent_decode(vk);
    }
    if (mk != vk) return mk < vk;
    if (m.is_latest.value_or(false) || v.is_latest.value_or(false)) return m.is_latest.value_or(false);
    return m.last_modified.value_or(0) >= v.last_modified.value_or(0);
}

}  // namespace

core::Response write_versions(const model::ListObjectVersionsOutput& out, const velk::kit::RestOptions& options) {
    // Every member but the entries as described; the entries after them, in
    // one sequence.
    model::ListObjectVersionsOutput rest = out;
    rest.versions.clear();
    rest.delete_markers.clear();
    rest.request_charged.reset();  // a header
    const protocol::shape::Type& shape = protocol::bind::shape_of<model::ListObjectVersionsOutput>;
    protocol::xml::XmlWriter w = protocol::xml::answer_writer(shape);
    w.start_with_attrs(options.root, {{"xmlns", std::string(options.xml_namespace)}});
    protocol::xml::write_shape(shape, protocol::bind::unbind(rest), w);
    bool url = out.encoding_type == "url";
    std::size_t v = 0, m = 0;
    while (v < out.versions.size() || m < out.delete_markers.size()) {
        if (m < out.delete_markers.size() &&
            (v == out.versions.size() || marker_first(out.delete_markers[m], out.versions[v], url)))
            write_entry(w, "DeleteMarker", out.delete_markers[m++]);
        else
            write_entry(w, "Version", out.versions[v++]);
    }
    w.end(options.root);
    core::Response r;
    if (out.request_charged) r.headers.emplace_back("x-amz-request-charged", *out.request_charged);
    r.headers.emplace_back("content-type", "application/xml");
    r.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + w.take();
    return r;
}

}  // namespace velk::s3
