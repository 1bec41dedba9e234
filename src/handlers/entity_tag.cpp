/*
 * Scans entity tags from header text and compares them strongly or weakly. Scanned results are
 * views into the caller's text, which must outlive them.
 */
#include "handlers/entity_tag.h"

#include "base/text.h"

namespace staticd {

namespace {

// 0x22 (the quote) and the control bytes are the only ones excluded.
bool isTagByte(unsigned char c) {
    return c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80;
}

std::string_view withoutWeakPrefix(std::string_view tag) {
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    return tag;
}

}  // namespace

std::optional<ScannedEntityTag> scanEntityTag(std::string_view text) {
    text = trim(text);
    const std::size_t open = text.starts_with("W/") ? 2 : 0;
    // The shortest tag is a pair of quotes, and the size check also keeps text[open] in bounds.
    if (text.size() - open < 2 || text[open] != '"') return std::nullopt;
    for (std::size_t i = open + 1; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"') return ScannedEntityTag{text.substr(0, i + 1), text.substr(i + 1)};
        if (!isTagByte(c)) return std::nullopt;
    }
    return std::nullopt;
}

bool strongTagMatch(std::string_view a, std::string_view b) {
    // Equality makes checking a alone enough; a weak tag does not match even itself.
    return a == b && !a.empty() && a[0] == '"';
}

bool weakTagMatch(std::string_view a, std::string_view b) {
    return withoutWeakPrefix(a) == withoutWeakPrefix(b);
}

}  // namespace staticd
