#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace staticd {

// Bytes of content the sniffer looks at.
inline constexpr std::size_t sniffLength = 512;

enum class SniffKind { pattern, htmlTag, mp4, text };

struct SniffSignature {
    SniffKind kind;
    std::string_view pattern;  // bytes, or HTML tag text matched in either case
    std::string_view mask;     // as long as pattern, or empty for all bits
    bool skipsWhiteSpace;      // matched from the first non-white-space byte
    std::string_view type;
};

// The signatures in the order they are tried; the first that matches decides.
extern const std::array<SniffSignature, 43> signatureTable;

// Whether signature matches data (already cut to sniffLength); firstNonSpace is
// the offset of the first byte other than \t \n \f \r and space (data.size()
// when there is none).
bool matchesSignature(const SniffSignature& signature, std::string_view data,
                      std::size_t firstNonSpace);

// The media type of content judged by its first sniffLength bytes; never
// empty, "application/octet-stream" when no signature matches. Allocates
// nothing; the view is static.
std::string_view sniffContentType(std::string_view data);

}  // namespace staticd
