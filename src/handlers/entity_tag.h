#pragma once

#include <optional>
#include <string_view>

namespace staticd {

// An entity tag found at the front of a header value: the tag with its "W/"
// prefix and quotes, and the text that follows it.
struct ScannedEntityTag {
    std::string_view tag;
    std::string_view rest;
};

// Reads one entity tag ("W/" optional, then a quoted run of tag bytes) after
// leading blanks; nullopt when the text does not start with one.
std::optional<ScannedEntityTag> scanEntityTag(std::string_view text);

// a equals b and is a strong tag (begins with a double quote).
bool strongTagMatch(std::string_view a, std::string_view b);
// a and b are equal once a leading "W/" is dropped from each.
bool weakTagMatch(std::string_view a, std::string_view b);

}  // namespace staticd
