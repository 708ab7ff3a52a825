/*
 * Checks a byte string for well-formed UTF-8 in one pass: ASCII bytes advance by one, and each
 * lead byte picks a sequence length and a narrowed range for its second byte, which rules out
 * overlong forms, surrogates and values above U+10FFFF.
 */
#include "utf8_text.h"

namespace kelm {

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (byte >= 0xC2 && byte <= 0xDF) {
            length = 2;
        } else if (byte >= 0xE0 && byte <= 0xEF) {
            length = 3;
            if (byte == 0xE0) low = 0xA0;   // no overlong forms
            if (byte == 0xED) high = 0x9F;  // no surrogates
        } else if (byte >= 0xF0 && byte <= 0xF4) {
            length = 4;
            if (byte == 0xF0) low = 0x90;
            if (byte == 0xF4) high = 0x8F;  // nothing above U+10FFFF
        } else {
            return false;
        }
        // Checked before any continuation byte is read, so a sequence cut short at the end, such
        // as a lone E4, returns false instead of indexing past the view.
        if (i + length > text.size()) return false;
        auto second = static_cast<unsigned char>(text[i + 1]);
        if (second < low || second > high) return false;
        for (std::size_t k = 2; k < length; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if (next < 0x80 || next > 0xBF) return false;
        }
        i += length;
    }
    return true;
}

}  // namespace kelm
