// The S3 dispatch rows: for each operation its input reader, its `S3Api`
// method and its output writer. The readers and writers are the REST-XML
// codec of the service kit walking the operation's described records
// (model.h); only the raw object bytes of a payload bypass it, so a large
// body is not copied into a document and out again.
//
// Only the generated rows (api_rows_N.cpp), the route table and the entry
// include this.
#pragma once

#include "core/error.h"
#include "core/request.h"
#include "protocol/bind.h"
#include "protocol/kit.h"
#include "protocol/shape.h"
#include "services/s3/api.h"
#include "services/s3/model_tables.h"
#include "services/s3/routes.h"

#include <boost/json/value.hpp>

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace velk::s3 {

// What a reader reads: the request (its headers), its body after aws-chunked
// decoding, and the route match of its call record (labels "Bucket" and
// "Key", the query pairs).
struct Input {
    const core::Request& request;
    std::string_view body;
    const protocol::kit::RouteMatch& match;
};

struct OperationRow;
using Runner = core::Result<core::Response> (*)(const OperationRow& row, const S3Api& api,
                                                const core::RequestContext& ctx, const Input& input);

struct OperationRow {
    std::string_view name;
    // The root element of a result document whose members travel in the body
    // (empty: the output shape's name, or no document).
    std::string_view root;
    std::uint16_t status;  // of a success: 204 for the deletions, else 200
    Runner run;
    // The operation only removes data; as `protocol::kit::Operation::frees`.
    bool frees = false;
};

namespace generated {
// Every operation, alphabetical (api.cpp).
std::span<const OperationRow> operations();
}  // namespace generated

const OperationRow* find_operation(std::string_view name);

// The members of `type` read from the input; `raw_body`: the body is a blob
// payload the caller takes itself, so it is not read here.
core::Result<boost::json::value> read_document(const protocol::shape::Type& type, const Input& input, bool raw_body);
// The answer for an output document; `raw_body` is the payload's bytes when
// the caller took them out of the record.
core::Response write_document(const protocol::shape::Type& type, const boost::json::value& doc, std::string_view root,
                              std::optional<std::string> raw_body);
// A Content-MD5 header checked against a document body: 400 InvalidDigest
// or BadDigest. Raw object bytes are checked by their operations instead.
core::Result<void> check_body_md5(const Input& input);
// GetBucketLocation's answer: the root element holds the region as its text.
core::Response write_location(const model::GetBucketLocationOutput& out);
// ListObjectVersions' answer: its versions and delete markers are written as
// one sequence in listing order (keys ascending, newest first within a key),
// as S3 writes them and as clients that keep document order rely on; the
// record holds them as two lists, which a generic writer would write one
// after the other.
core::Response write_versions(const model::ListObjectVersionsOutput& out, std::string_view root);

// Records whose payload is the raw object bytes.
template <class T>
concept RawBody = requires(T& t) {
    { t.body } -> std::same_as<std::optional<std::string>&>;
};

template <class Req>
core::Result<Req> read_input(const Input& input) {
    auto doc = read_document(protocol::bind::shape_of<Req>, input, RawBody<Req>);
    if (!doc) return core::fail(std::move(doc.error()));
    if constexpr (!RawBody<Req>)
        if (auto md5 = check_body_md5(input); !md5) return core::fail(std::move(md5.error()));
    auto req = protocol::bind::bind<Req>(*doc);
    if (!req) return req;
    if constexpr (RawBody<Req>) req->body = std::string(input.body);
    return req;
}

template <class Out>
core::Response write_output(Out out, std::string_view root) {
    if constexpr (std::is_same_v<Out, model::GetBucketLocationOutput>) {
        return write_location(out);
    } else if constexpr (std::is_same_v<Out, model::ListObjectVersionsOutput>) {
        return write_versions(out, root);
    } else {
        std::optional<std::string> raw;
        if constexpr (RawBody<Out>) raw = std::exchange(out.body, std::nullopt);
        return write_document(protocol::bind::shape_of<Out>, protocol::bind::unbind(out), root, std::move(raw));
    }
}

template <class M>
struct MethodTraits;
template <class Req, class Res>
struct MethodTraits<core::Result<Res> (S3Api::*)(const core::RequestContext&, Req) const> {
    using Output = Res;
};

template <class Req, auto Method>
core::Result<core::Response> run(const OperationRow& row, const S3Api& api, const core::RequestContext& ctx,
                                 const Input& input) {
    core::store::FreeingScope scope(row.frees);
    auto req = read_input<Req>(input);
    if (!req) return core::fail(std::move(req.error()));
    auto out = (api.*Method)(ctx, std::move(*req));
    if (!out) return core::fail(std::move(out.error()));
    core::Response answer;
    if constexpr (!std::is_void_v<typename MethodTraits<decltype(Method)>::Output>)
        answer = write_output(std::move(*out), row.root);
    answer.status = row.status;
    return answer;
}

template <class Req, auto Method>
constexpr OperationRow row(std::string_view name, std::string_view root, std::uint16_t status) {
    return {name, root, status, &run<Req, Method>};
}
template <class Req, auto Method>
constexpr OperationRow row(std::string_view name, std::string_view root, std::uint16_t status, protocol::kit::Frees) {
    return {name, root, status, &run<Req, Method>, true};
}

}  // namespace velk::s3
