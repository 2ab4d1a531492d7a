#include "services/kinesis/codecs.h"

namespace velk::kinesis::codec {

namespace {

int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

bool canonical_base64(std::string_view text) {
    if (text.size() % 4 != 0) return false;
    std::size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    std::string_view body = text.substr(0, text.size() - pad);
    for (char c : body)
        if (sextet(c) < 0) return false;
    if (pad == 0 || body.empty()) return true;
    // The last character's bits beyond the final byte must be zero.
    int last = sextet(body.back());
    return pad == 1 ? (last & 0x03) == 0 : (last & 0x0F) == 0;
}

}  // namespace velk::kinesis::codec
