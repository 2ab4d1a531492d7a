// The pure rules of S3: names, copy sources, byte ranges, aws-chunked bodies,
// ETags, Content-MD5 (the other checksums are checksums.h's), conditional
// requests, tag sets and the key encoding of listings. No state, no storage; every function is thread-safe.
#pragma once

#include "core/error.h"
#include "core/request.h"
#include "services/s3/checksums.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::s3 {

inline constexpr std::int64_t kMinPartSize = 5242880;
inline constexpr std::int32_t kMaxDeleteKeys = 1000;

// The common errors, with the texts clients see.
namespace errors {
core::AwsError no_such_bucket(std::string_view bucket);
core::AwsError no_such_key(std::string_view key);
core::AwsError no_such_upload(std::string_view upload_id);
core::AwsError no_such_version(std::string_view key, std::string_view version_id);
core::AwsError malformed_xml();
core::AwsError invalid_argument(std::string_view message);
core::AwsError invalid_request(std::string_view message);
core::AwsError precondition_failed(std::string_view condition);
core::AwsError not_modified();
core::AwsError access_denied();
core::AwsError incomplete_body();
core::AwsError key_too_long();
}  // namespace errors

// Object keys are names and are never rewritten: a key whose bytes are not
// UTF-8 is refused (400 InvalidArgument) rather than repaired, which would
// make two keys one, and so is a key of more than 1,024 bytes (400
// KeyTooLongError). Keys stored before these checks stay as they are.
inline constexpr std::size_t kMaxKeyBytes = 1024;
core::Result<void> check_object_key(std::string_view key);
// The key that percent-encoded text (a path label, a copy source) names,
// checked as above.
core::Result<std::string> decode_object_key(std::string_view text);

// An object's website redirect location (x-amz-website-redirect-location
// of PutObject, CopyObject and CreateMultipartUpload) begins with "/",
// "http://" or "https://", as AWS takes it; anything else ("javascript:",
// "data:", "../x", a bare word) is refused with 400 InvalidRedirectLocation
// before anything is stored. An absent or empty value passes. Objects stored
// before this check keep their location. A location holding a control
// character (tab, line feed, carriage return and the rest), which browsers
// read differently, is refused the same way.
core::Result<void> check_website_redirect_location(const std::optional<std::string>& location);

// x-amz-storage-class of PutObject, CopyObject and CreateMultipartUpload is
// one of the model's storage classes, byte for byte; anything else is 400
// InvalidStorageClass before anything is stored. Absent passes.
core::Result<void> check_storage_class(const std::optional<std::string>& storage_class);

// Bucket names: 3-63 characters of lower-case letters, digits, '.' and '-',
// starting and ending with a letter or digit, no "..", not an IPv4 address.
bool valid_bucket_name(std::string_view name);

struct CopySource {
    std::string bucket;
    std::string key;
    std::optional<std::string> version_id;
};
// The x-amz-copy-source text: split at its first "?versionId=" while still
// encoded (so a key holding that text, sent escaped, stays whole), leading
// slashes skipped, then bucket and key split at the first '/' and each part
// percent-decoded (the key by `decode_object_key`). 400 InvalidArgument when
// bucket or key is missing.
namespace service {
core::Result<CopySource> parse_copy_source(std::string_view raw);
}  // namespace service

struct ByteRange {
    std::int64_t first = 0;
    std::int64_t last = 0;  // inclusive
    std::int64_t length() const { return last - first + 1; }
};
// A Range header against an object of `size` bytes. None: the header is not
// a single byte range and the whole object is answered (as S3 does). 416
// InvalidRange when the range cannot be satisfied.
core::Result<std::optional<ByteRange>> resolve_range(std::string_view header, std::int64_t size);
// x-amz-copy-source-range ("bytes=first-last") of UploadPartCopy.
core::Result<ByteRange> resolve_copy_range(std::string_view header, std::int64_t size);
// "bytes {first}-{last}/{size}".
std::string content_range(const ByteRange& r, std::int64_t size);

// An aws-chunked body: "{hex size}[;chunk-signature=...]\r\n{bytes}\r\n"
// repeated, ending with a zero-size chunk, optional trailer lines
// ("x-amz-checksum-crc32:...") and a blank line. Signatures are not checked.
struct ChunkedBody {
    std::string data;
    std::vector<std::pair<std::string, std::string>> trailers;  // names in lower case
};
std::optional<ChunkedBody> decode_aws_chunked(std::string_view body);
// The same over a framed body of `size` bytes wherever it is: `at(offset,
// want)` gives up to `want` of its bytes from `offset` (fewer only at its
// end, or when they cannot be read); `emit` takes the data a piece at a
// time and answers false to stop. False when the framing is broken or
// `emit` stopped.
using FramedBytes = std::function<std::string_view(std::uint64_t offset, std::size_t want)>;
bool decode_aws_chunked(std::uint64_t size, const FramedBytes& at, const std::function<bool(std::string_view)>& emit,
                        std::vector<std::pair<std::string, std::string>>& trailers);

// The MD5 of `data` as 32 lower-case hex digits.
std::string md5_hex(std::string_view data);

// The quoted ETag of a whole object: "\"{md5 hex}\"".
std::string quoted_etag(std::string_view md5_hex);
// The ETag of an object assembled from parts: the MD5 of the parts' binary
// MD5s, "-" and the part count, quoted.
std::string multipart_etag(const std::vector<std::string>& part_md5_hex);
// An ETag without its surrounding quotes (clients send either form).
std::string_view unquote_etag(std::string_view etag);

// Content-MD5 (base64 of the binary MD5) against the body's MD5 (hex):
// 400 InvalidDigest when it is not a base64 MD5, 400 BadDigest when it
// differs.
core::Result<void> check_content_md5(std::string_view header, std::string_view md5_hex);

// The conditional headers of a read or write, evaluated in S3's order:
// If-Match (412), If-Unmodified-Since (412, unless If-Match held),
// If-None-Match (304 for reads, 412 for writes), If-Modified-Since (304,
// unless If-None-Match was given; reads only). `etag` is quoted.
struct Conditions {
    std::optional<std::string> if_match;
    std::optional<std::string> if_none_match;
    std::optional<std::int64_t> if_modified_since;
    std::optional<std::int64_t> if_unmodified_since;
    bool any() const { return if_match || if_none_match || if_modified_since || if_unmodified_since; }
};
core::Result<void> check_read_conditions(const Conditions& c, std::string_view etag, std::int64_t last_modified);
// The empty 304 answer of such a read: the headers its error carries (the
// version's ETag and caching headers) and Date, as RFC 9110 asks of a 304.
core::Response not_modified_response(const core::AwsError& error);
// The x-amz-copy-source-if-* conditions of CopyObject and UploadPartCopy:
// every failure is 412 PreconditionFailed.
core::Result<void> check_copy_conditions(const Conditions& c, std::string_view etag, std::int64_t last_modified);
// The If-Match and If-None-Match of a write (PutObject, CopyObject's
// destination, CompleteMultipartUpload), against the key's current version:
// `current_etag` is that version's quoted ETag, none when the key holds no
// live object. If-None-Match fails with 412 on a live object; If-Match fails
// with 404 NoSuchKey on none and 412 on another ETag ("*" matches any).
core::Result<void> check_write_conditions(const std::optional<std::string>& if_match,
                                          const std::optional<std::string>& if_none_match,
                                          std::optional<std::string_view> current_etag, std::string_view key);

// The text of a request header S3 keeps (metadata, Content-Disposition and
// the other answer headers, x-amz-tagging): HTTP leaves a value's bytes
// outside ASCII without a charset, so bytes that are UTF-8 are taken as
// UTF-8 (as the SDKs that send such bytes write them), any others as
// ISO-8859-1 (as Python's http.client writes them). Never loses a byte.
std::string header_text(std::string_view value);
// A kept metadata value as an answer header: as is when it is tab and
// visible ASCII only, else one RFC 2047 encoded word of its UTF-8
// ("=?UTF-8?B?...?="), as S3 answers such values.
std::string mail_safe(std::string_view text);

// A tag set in the URL-query form of x-amz-tagging ("k1=v1&k2=v2"); a key
// or value whose percent escapes are not UTF-8 is 400 InvalidTag.
using TagSet = std::vector<std::pair<std::string, std::string>>;
core::Result<TagSet> parse_tagging_header(std::string_view text);
// At most 10 tags per object (50 per bucket), keys 1-128 and values 0-256
// characters, no repeated key: 400 InvalidTag otherwise.
core::Result<void> check_tags(const TagSet& tags, std::size_t max_tags);

// The key encoding of encoding-type=url listings (and of keys in request
// paths): every byte except the unreserved characters and '/' as %XX; with
// `space_as_plus`, blanks as '+' (the form event records use).
std::string url_encode_key(std::string_view key, bool space_as_plus = false);

// A random identifier of `n` lower-case hex digits (version and upload ids,
// blob names).
std::string random_hex(std::size_t n);

}  // namespace velk::s3
