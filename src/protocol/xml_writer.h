// XmlWriter: the one builder of every XML answer (awsQuery services, S3,
// Lua-defined services). A growable text buffer that writes no declaration,
// no white space between tags and never the empty-element form (an element
// without content is "<Name></Name>"). Names are written as given; text and
// attribute values are escaped (`escape_to`), and are UTF-8 whatever bytes
// they were given. A character XML 1.0 cannot hold (a control character
// other than tab, line feed and carriage return, U+FFFE, U+FFFF) is never
// written raw. It is U+FFFD, so that every reader reads the document,
// unless both the writer and the text ask for a reference: then it is
// written as AWS writes it, a hexadecimal character reference ("&#x1;"),
// which the lenient readers of the SDKs give back as the character and a
// strict XML reader refuses (S3's keys in its listings). A byte that is not
// UTF-8 is U+FFFD everywhere.
//
//   protocol::xml::XmlWriter w;
//   w.start("CreateTopicResult");
//   w.element("TopicArn", arn);
//   protocol::xml::write_i32_element(7, w, "Count");
//   w.end("CreateTopicResult");
//   std::string xml = w.take();
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::protocol::xml {

using Attributes = std::vector<std::pair<std::string, std::string>>;

// How a character XML 1.0 cannot hold is written (ordered: a writer capped
// at `replacement` writes every one so).
enum class Unholdable {
    replacement,  // U+FFFD
    reference,    // "&#x1;", "&#xFFFE;"
};

class XmlWriter {
public:
    // Writes every character XML 1.0 cannot hold as U+FFFD, whatever its
    // text asks: the document is read whole by any reader, a strict one
    // (expat, so boto3 and the aws CLI) and `parse_document` too.
    XmlWriter() = default;
    // `Unholdable::reference`: a text that asks for references gets them
    // (an answer whose readers take them, `answer_writer`).
    explicit XmlWriter(Unholdable most) : most_(most) {}

    void start(std::string_view name);
    void start_with_attrs(std::string_view name, const Attributes& attrs);
    void end(std::string_view name);
    void text(std::string_view text, Unholdable how = Unholdable::replacement);
    void element(std::string_view name, std::string_view text, Unholdable how = Unholdable::replacement);
    void element_string(std::string_view name, std::string text) { element(name, text); }
    // Appends XML built elsewhere, unchanged.
    void raw(std::string_view xml) { out_ += xml; }

    const std::string& str() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    std::string out_;
    Unholdable most_ = Unholdable::replacement;
};

// Appends `text` to `out` with the five XML escapes and a carriage return as
// "&#13;"; a character XML 1.0 cannot hold as `how` says, and each maximal
// sequence of bytes that is not UTF-8 as U+FFFD.
void escape_to(std::string& out, std::string_view text, Unholdable how = Unholdable::replacement);
std::string escape(std::string_view text);

// Typed element writers: (value, writer, element name).
void write_i32_element(std::int32_t v, XmlWriter& w, std::string_view name);
void write_i64_element(std::int64_t v, XmlWriter& w, std::string_view name);
void write_bool_element(bool v, XmlWriter& w, std::string_view name);
// Standard padded base64 of the bytes.
void write_blob_element(std::string_view bytes, XmlWriter& w, std::string_view name);
// ISO 8601 without fraction ("2023-11-14T22:13:20Z").
void write_timestamp_element(std::int64_t seconds, XmlWriter& w, std::string_view name);

// Shortest text that reads back to the same double, never with an exponent
// and without a fraction when integral ("1", "0.5", 1e21 in full); "NaN",
// "inf", "-inf" for the special values.
std::string display_double(double v);

}  // namespace velk::protocol::xml
