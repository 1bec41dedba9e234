#include "mediatypes/sniff_content_type.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace staticd {

using namespace std::string_view_literals;

namespace {

constexpr std::string_view html = "text/html; charset=utf-8";
constexpr std::string_view plainText = "text/plain; charset=utf-8";

constexpr SniffSignature htmlTag(std::string_view tag) {
    return {SniffKind::htmlTag, tag, {}, true, html};
}
constexpr SniffSignature exact(std::string_view pattern, std::string_view type) {
    return {SniffKind::pattern, pattern, {}, false, type};
}
constexpr SniffSignature masked(std::string_view pattern, std::string_view mask,
                                std::string_view type) {
    return {SniffKind::pattern, pattern, mask, false, type};
}

// The bits of a data byte that must equal pattern byte i: all of them where
// the signature has no mask, and all but the case bit for an HTML tag's
// letters.
unsigned char maskAt(const SniffSignature& s, std::size_t i) {
    if (!s.mask.empty()) return static_cast<unsigned char>(s.mask[i]);
    const char p = s.pattern[i];
    return s.kind == SniffKind::htmlTag && p >= 'A' && p <= 'Z' ? 0xDF : 0xFF;
}

bool matchesPattern(const SniffSignature& s, std::string_view data) {
    if (data.size() < s.pattern.size()) return false;
    for (std::size_t i = 0; i < s.pattern.size(); ++i)
        if ((static_cast<unsigned char>(data[i]) & maskAt(s, i)) !=
            static_cast<unsigned char>(s.pattern[i]))
            return false;
    return true;
}

bool matchesMp4(std::string_view data) {
    if (data.size() < 12) return false;
    auto byte = [&](std::size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(data[i])); };
    uint32_t boxSize = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
    if (boxSize % 4 != 0 || boxSize > data.size() || data.substr(4, 4) != "ftyp") return false;
    // Offsets from 8 in steps of 4 name compatible brands; 12 holds the minor
    // version, not a brand.
    for (std::size_t at = 8; at < boxSize; at += 4)
        if (at != 12 && data.substr(at, 3) == "mp4") return true;
    return false;
}

// Control bytes that do not occur in text. ESC (0x1B) does occur, in
// terminal colour codes; VT (0x0B) does not.
constexpr std::array<bool, 256> binaryBytes = [] {
    std::array<bool, 256> t{};
    for (int c = 0x00; c < 0x20; ++c)
        t[c] = c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || c >= 0x1C;
    return t;
}();

bool hasBinaryByte(std::string_view data) {
    return std::ranges::any_of(data,
                               [](char c) { return binaryBytes[static_cast<unsigned char>(c)]; });
}

// Text is nearly all bytes of 0x20 and up, so eight bytes at a time are
// first tested for any byte below 0x20 and only such words are looked at
// byte by byte.
bool matchesText(std::string_view data) {
    constexpr uint64_t ones = 0x0101010101010101;
    std::size_t i = 0;
    for (; i + 8 <= data.size(); i += 8) {
        uint64_t word;
        std::memcpy(&word, data.data() + i, 8);
        bool controls = ((word - ones * 0x20) & ~word & ones * 0x80) != 0;
        if (controls && hasBinaryByte(data.substr(i, 8))) return false;
    }
    return !hasBinaryByte(data.substr(i));
}

}  // namespace

// A mask of all bits is left out, so the masked rows that need no zero bits
// read as exact ones.
const std::array<SniffSignature, 43> signatureTable = {{
    htmlTag("<!DOCTYPE HTML"),
    htmlTag("<HTML"),
    htmlTag("<HEAD"),
    htmlTag("<SCRIPT"),
    htmlTag("<IFRAME"),
    htmlTag("<H1"),
    htmlTag("<DIV"),
    htmlTag("<FONT"),
    htmlTag("<TABLE"),
    htmlTag("<A"),
    htmlTag("<STYLE"),
    htmlTag("<TITLE"),
    htmlTag("<B"),
    htmlTag("<BODY"),
    htmlTag("<BR"),
    htmlTag("<P"),
    htmlTag("<!--"),
    {SniffKind::pattern, "<?xml", {}, true, "text/xml; charset=utf-8"},
    exact("%PDF-", "application/pdf"),
    exact("%!PS-Adobe-", "application/postscript"),
    masked("\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"),
    masked("\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"),
    masked("\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"),
    exact("GIF87a", "image/gif"),
    exact("GIF89a", "image/gif"),
    exact("\x89PNG\x0D\x0A\x1A\x0A", "image/png"),
    exact("\xFF\xD8\xFF", "image/jpeg"),
    exact("BM", "image/bmp"),
    masked("RIFF\x00\x00\x00\x00WEBPVP"sv,
           "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"),
    exact("\x00\x00\x01\x00"sv, "image/vnd.microsoft.icon"),
    masked("RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
           "audio/wave"),
    masked("FORM\0\0\0\0AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
           "audio/aiff"),
    exact(".snd", "audio/basic"),
    exact("OggS\x00"sv, "application/ogg"),
    exact("MThd\x00\x00\x00\x06"sv, "audio/midi"),
    exact("ID3", "audio/mpeg"),
    masked("RIFF\0\0\0\0AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"),
    exact("\x1A\x45\xDF\xA3", "video/webm"),
    exact("Rar \x1A\x07\x00"sv, "application/x-rar-compressed"),
    exact("PK\x03\x04", "application/zip"),
    exact("\x1F\x8B\x08", "application/x-gzip"),
    {SniffKind::mp4, {}, {}, false, "video/mp4"},
    {SniffKind::text, {}, {}, true, plainText},
}};

bool matchesSignature(const SniffSignature& s, std::string_view data, std::size_t firstNonSpace) {
    const std::string_view at = s.skipsWhiteSpace ? data.substr(firstNonSpace) : data;
    switch (s.kind) {
        case SniffKind::pattern:
            return matchesPattern(s, at);
        case SniffKind::htmlTag:
            // The tag ends at a space or ">".
            return matchesPattern(s, at) && at.size() > s.pattern.size() &&
                   (at[s.pattern.size()] == ' ' || at[s.pattern.size()] == '>');
        case SniffKind::mp4:
            return matchesMp4(at);
        case SniffKind::text:
            return matchesText(at);
    }
    return false;
}

std::string_view sniffContentType(std::string_view data) {
    data = data.substr(0, sniffLength);
    // Sniffing white space; 0x0B is deliberately not part of it.
    const std::size_t firstNonSpace = std::min(data.find_first_not_of("\t\n\f\r "), data.size());
    const std::string_view trimmed = data.substr(firstNonSpace);
    for (const SniffSignature& s : signatureTable) {
        // Every pattern row starts with a byte that most inputs already fail;
        // testing it here skips the full matcher for nearly all rows. (HTML
        // tags all start with "<", which has no case.)
        const std::string_view at = s.skipsWhiteSpace ? trimmed : data;
        const auto mask = static_cast<unsigned char>(s.mask.empty() ? 0xFF : s.mask[0]);
        if (!s.pattern.empty() && (at.empty() || (static_cast<unsigned char>(at[0]) & mask) !=
                                                     static_cast<unsigned char>(s.pattern[0])))
            continue;
        if (matchesSignature(s, data, firstNonSpace)) return s.type;
    }
    return "application/octet-stream";
}

}  // namespace staticd
