#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/header_map.h"

namespace staticd {

// The header-block grammar, fed one line at a time (line end removed). The
// field being read is kept as the open field of the map it goes to, so its
// bytes are written once. Used for request heads and for chunk trailer
// sections.
//
// A line beginning with SP or HT continues the previous one; every physical
// line is trimmed of SP/HT and continuations are joined with one space. The
// name is the text before the first ':', in canonical form; a space right
// before the ':' makes the field malformed, and a line whose name is empty is
// dropped. The value is the text after the ':' minus its leading SP/HT.
// Values accumulate in order.
class HeaderBlockReader {
  public:
    enum class Step { more, end, malformed };

    // Begins a block whose fields are added to out (not cleared here).
    void start(RequestHeaders& out);
    // The empty line ends the block; a field without ':' is malformed. A
    // field is only judged once the next line shows it has no continuation.
    Step feed(std::string_view line);
    // Non-empty lines taken so far, continuations included.
    std::size_t lineCount() const { return lines_; }

  private:
    bool flush();

    RequestHeaders* out_ = nullptr;
    // The current field, joined and trimmed, is the open field of out_.
    bool hasPending_ = false;
    std::size_t lines_ = 0;
};

// Parses a header block that starts at bytes[0]: lines ending in LF (one CR
// before the LF dropped), up to and including the first empty line. Returns
// the number of bytes consumed through that line's LF, or nullopt when a field
// is malformed or the bytes end first. Fields are added to out.
std::optional<std::size_t> parseHeaderBlock(std::string_view bytes, RequestHeaders& out);

}  // namespace staticd
