/*
 * Percent-encodes text and escapes it for HTML, in two layers. The write functions store through a
 * raw pointer, check no bounds and return the end; the append functions reach them through
 * appendWritten, which makes the room and trims the string to what was written.
 * isPercentEncodingOf runs the same encoder one byte at a time.
 */
#include "base/escape.h"

namespace staticd {

namespace {

constexpr ByteSet asciiBytes = [] {
    ByteSet t{};
    for (int c = 0; c < 0x80; ++c)
        t[c] = true;
    return t;
}();

// The bytes HTML text escaping replaces, and what replaces each.
constexpr std::string_view htmlSpecialBytes = "&<>\"'";
// Entry i replaces byte i of htmlSpecialBytes, so the two must keep one order; an entity longer
// than five bytes would also outgrow the room appendEscapedHtmlText asks for.
constexpr std::string_view htmlEntities[] = {"&amp;", "&lt;", "&gt;", "&#34;", "&#39;"};
constexpr ByteSet htmlSpecial = [] {
    ByteSet t{};
    for (char c : htmlSpecialBytes)
        t[static_cast<unsigned char>(c)] = true;
    return t;
}();

// Appends through room sized for the worst case, so that a text costs one
// capacity check however many bytes it escapes.
template <typename Write>
void appendWritten(std::string& out, std::size_t most, Write write) {
    const std::size_t at = out.size();
    // The callback's result counts the bytes already in out. Growing may move the buffer, so the
    // text being written must not be a view of out.
    out.resize_and_overwrite(at + most, [&](char* data, std::size_t) {
        return static_cast<std::size_t>(write(data + at) - data);
    });
}

}  // namespace

char* writePercentEncoded(char* out, std::string_view text, const ByteSet& keep,
                          std::string_view hex) {
    for (char ch : text) {
        // Unsigned, since a plain char could index negatively; 0xC3 gives the digits 12 and 3, so
        // "%C3".
        const auto c = static_cast<unsigned char>(ch);
        if (keep[c]) {
            *out++ = ch;
        } else {
            *out++ = '%';
            *out++ = hex[c >> 4];
            *out++ = hex[c & 15];
        }
    }
    return out;
}

void appendPercentEncoded(std::string& out, std::string_view text, const ByteSet& keep,
                          std::string_view hex) {
    appendWritten(out, 3 * text.size(),
                  [&](char* p) { return writePercentEncoded(p, text, keep, hex); });
}

bool isPercentEncodingOf(std::string_view text, std::string_view decoded, const ByteSet& keep) {
    for (char ch : decoded) {
        char one[3];
        const std::string_view piece(one, writePercentEncoded(one, {&ch, 1}, keep) - one);
        // "a%20b" against "a b" loses "a", "%20" and "b" in turn and ends empty, a match when keep
        // has the letters but not the space.
        if (!text.starts_with(piece)) return false;
        text.remove_prefix(piece.size());
    }
    return text.empty();
}

char* writeRelativeReference(char* out, std::string_view name, const ByteSet& keep) {
    if (name.find(':') != std::string_view::npos) {
        *out++ = '.';
        *out++ = '/';
    }
    return writePercentEncoded(out, name, keep);
}

void appendRelativeReference(std::string& out, std::string_view name, const ByteSet& keep) {
    // The 2 is for the "./" in front: "a:b" becomes "./a:b" if keep has the colon.
    appendWritten(out, 3 * name.size() + 2,
                  [&](char* p) { return writeRelativeReference(p, name, keep); });
}

// A "%" is ASCII and stays, so escapes already in the text are not encoded twice.
std::string percentEncodeHighBytes(std::string_view text) {
    std::string out;
    appendPercentEncoded(out, text, asciiBytes, lowerHexDigits);
    return out;
}

char* writeEscapedHtmlText(char* out, std::string_view text) {
    for (char c : text) {
        if (!htmlSpecial[static_cast<unsigned char>(c)]) {
            *out++ = c;
            continue;
        }
        // The find cannot miss, as htmlSpecial is built from the same bytes; "<" is at 1, which
        // selects "&lt;".
        const std::string_view entity = htmlEntities[htmlSpecialBytes.find(c)];
        out += entity.copy(out, entity.size());
    }
    return out;
}

void appendEscapedHtmlText(std::string& out, std::string_view text) {
    appendWritten(out, 5 * text.size(), [&](char* p) { return writeEscapedHtmlText(p, text); });
}

}  // namespace staticd
