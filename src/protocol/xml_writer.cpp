#include "protocol/xml_writer.h"

#include "protocol/scalars.h"
#include "protocol/timestamp.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <string>

namespace velk::protocol::xml {

namespace {

// The bytes that start a character written otherwise than as itself: the
// five markup characters, every control character, and 0xEF (the lead byte
// of U+FFFE and U+FFFF).
constexpr std::string_view kSpecial{"\"&'<>"
                                    "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f"
                                    "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f"
                                    "\xef",
                                    38};
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// A character XML 1.0 cannot hold (`cp`, below U+0020 or U+FFFE, U+FFFF)
// as `how` says.
void write_unholdable(std::string& out, char32_t cp, Unholdable how) {
    if (how == Unholdable::replacement) {
        out += kReplacement;
        return;
    }
    char buf[16];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(cp), 16);
    (void)ec;
    out += "&#x";
    for (char* c = buf; c != end; ++c) out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(*c))));
    out.push_back(';');
}

// `text` is valid UTF-8. A character XML 1.0 cannot hold (a control
// character other than tab, line feed and carriage return, U+FFFE, U+FFFF)
// is written as `how` says: neither it raw nor a reference to it is
// well-formed, so U+FFFD keeps the document whole for any reader, and a
// hexadecimal reference gives the character back to the readers that take
// one (as AWS writes a key). A carriage return is written as a reference so
// that it is not read back as a line feed; in an attribute value tab and
// line feed are too, which a reader would otherwise read as blanks.
void escape_valid_to(std::string& out, std::string_view text, bool attribute, Unholdable how) {
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t run = text.find_first_of(kSpecial, i);
        if (run == std::string_view::npos) run = text.size();
        out.append(text.data() + i, run - i);
        i = run;
        if (i == text.size()) break;
        const char c = text[i++];
        switch (c) {
        case '"': out += "&quot;"; break;
        case '&': out += "&amp;"; break;
        case '\'': out += "&apos;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '\r': out += "&#13;"; break;
        case '\t':
        case '\n':
            if (attribute) out += c == '\t' ? "&#9;" : "&#10;";
            else out.push_back(c);
            break;
        case '\xef':
            if (i + 1 < text.size() && text[i] == '\xbf' && (text[i + 1] == '\xbe' || text[i + 1] == '\xbf')) {
                write_unholdable(out, text[i + 1] == '\xbe' ? U'\uFFFE' : U'\uFFFF', how);
                i += 2;
            } else {
                out.push_back(c);
            }
            break;
        default: write_unholdable(out, static_cast<unsigned char>(c), how); break;
        }
    }
}

void escape_checked_to(std::string& out, std::string_view text, bool attribute, Unholdable how) {
    // Every document this writer makes is declared UTF-8 or read as such: a
    // text that is not (request bytes an answer quotes) is written as the
    // JSON writer writes it, each maximal invalid sequence one U+FFFD, so
    // that no reader stops at it.
    if (!utf8::is_valid(text)) {
        escape_valid_to(out, utf8::lossy(text), attribute, how);
        return;
    }
    escape_valid_to(out, text, attribute, how);
}

}  // namespace

void escape_to(std::string& out, std::string_view text, Unholdable how) { escape_checked_to(out, text, false, how); }

std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    escape_to(out, text);
    return out;
}

void XmlWriter::start(std::string_view name) {
    out_.push_back('<');
    out_ += name;
    out_.push_back('>');
}

void XmlWriter::start_with_attrs(std::string_view name, const Attributes& attrs) {
    out_.push_back('<');
    out_ += name;
    for (const auto& [k, v] : attrs) {
        out_.push_back(' ');
        out_ += k;
        out_ += "=\"";
        escape_checked_to(out_, v, true, Unholdable::replacement);
        out_.push_back('"');
    }
    out_.push_back('>');
}

void XmlWriter::end(std::string_view name) {
    out_ += "</";
    out_ += name;
    out_.push_back('>');
}

void XmlWriter::text(std::string_view text, Unholdable how) { escape_to(out_, text, std::min(how, most_)); }

void XmlWriter::element(std::string_view name, std::string_view text, Unholdable how) {
    start(name);
    this->text(text, how);
    end(name);
}

void write_i32_element(std::int32_t v, XmlWriter& w, std::string_view name) { w.element(name, format_i32(v)); }
void write_i64_element(std::int64_t v, XmlWriter& w, std::string_view name) { w.element(name, format_i64(v)); }
void write_bool_element(bool v, XmlWriter& w, std::string_view name) { w.element(name, format_bool(v)); }

std::string display_double(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    // Fixed notation of the shortest round-trip digits: at most 309 integer
    // digits or 324 fraction digits plus sign and point.
    char buf[400];
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    (void)ec;
    return std::string(buf, ptr);
}

void write_blob_element(std::string_view bytes, XmlWriter& w, std::string_view name) {
    w.element(name, base64::encode(bytes));
}

void write_timestamp_element(std::int64_t seconds, XmlWriter& w, std::string_view name) {
    w.element(name, timestamp::format_iso8601(seconds));
}

}  // namespace velk::protocol::xml
