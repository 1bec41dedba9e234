#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace staticd {

// A media type as written: views into the parsed text.
struct MediaTypeParts {
    std::string_view type;
    std::string_view subtype;                  // empty when no "/" was written
    std::vector<std::string_view> parameters;  // each "name=value", as written
    bool hasCharset = false;                   // a charset (or charset*) parameter
};

// type ["/" subtype] *(";" attribute "=" value), tokens and quoted strings as
// in MIME headers, with the extended attributes name*, name*N and name*N* of
// parameter continuations and encodings. Blanks (space, tab) may surround the
// whole text, ";" and "="; empty parameters (";;", a trailing ";") are
// ignored. Extended values must be well-formed (charset'language'octets with
// %XX escapes), section numbers decimal without leading zeros, and no
// attribute may appear twice. Anything else does not parse.
std::optional<MediaTypeParts> parseMediaType(std::string_view text);

// The value stored for a type-file entry: nullopt when the type does not
// parse; for a type written with the lower-case prefix "text/" and without a
// charset, the lower-cased type/subtype, its parameters and
// "; charset=utf-8"; every other type exactly as written.
std::optional<std::string> storedMediaType(std::string_view type);

}  // namespace staticd
