#include "services/kinesis/codecs.h"

#include <array>

namespace velk::kinesis::codec {

namespace {

constexpr std::array<signed char, 256> make_sextets() {
    std::array<signed char, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 26; ++i) {
        t['A' + i] = static_cast<signed char>(i);
        t['a' + i] = static_cast<signed char>(i + 26);
    }
    for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<signed char>(i + 52);
    t['+'] = 62;
    t['/'] = 63;
    return t;
}
constexpr auto kSextets = make_sextets();

int sextet(char c) { return kSextets[static_cast<unsigned char>(c)]; }

}  // namespace

bool canonical_base64(std::string_view text) {
    if (text.size() % 4 != 0) return false;
    std::size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    std::string_view body = text.substr(0, text.size() - pad);
    // Every record's data passes here: a table look-up a character, and
    // one test for the whole text.
    int all = 0;
    for (char c : body) all |= sextet(c);
    if (all < 0) return false;
    if (pad == 0 || body.empty()) return true;
    // The last character's bits beyond the final byte must be zero.
    int last = sextet(body.back());
    return pad == 1 ? (last & 0x03) == 0 : (last & 0x0F) == 0;
}

}  // namespace velk::kinesis::codec
