/*
 * Turns header lines into fields of the caller's map, judging a field only once its continuations
 * are joined. parseHeaderBlock cuts the bytes into lines and feeds them to a reader, whose feed
 * settles the previous field through flush before it opens the next. start must come first, as it
 * sets the map that the other calls write to.
 */
#include "server/header_block.h"

#include "base/text.h"

namespace staticd {

void HeaderBlockReader::start(RequestHeaders& out) {
    out_ = &out;
    out.dropField();
    hasPending_ = false;
    lines_ = 0;
}

HeaderBlockReader::Step HeaderBlockReader::feed(std::string_view line) {
    if (line.empty()) return flush() ? Step::end : Step::malformed;
    ++lines_;
    bool continuation = line[0] == ' ' || line[0] == '\t';
    // With nothing pending, as on a block's first line, an indented line opens a field of its own.
    if (continuation && hasPending_) {
        out_->appendToField(" ");
        out_->appendToField(trim(line, " \t"));
        return Step::more;
    }
    if (!flush()) return Step::malformed;
    out_->openField(trim(line, " \t"));
    hasPending_ = true;
    return Step::more;
}

bool HeaderBlockReader::flush() {
    if (!hasPending_) return true;
    hasPending_ = false;
    std::string_view field = out_->openFieldText();
    auto colon = field.find(':');
    auto name = field.substr(0, colon);
    // "Name :" is a name that one reader trims and another keeps whole.
    if (colon == std::string_view::npos || name.ends_with(' ')) {
        out_->dropField();
        return false;
    }
    if (name.empty()) {
        out_->dropField();
        return true;
    }
    // For "Host:  a" with two spaces, colon is 4, valueStart moves from 5 to 7, and the field
    // closes with 4, 7, 8.
    std::size_t valueStart = colon + 1;
    while (valueStart < field.size() && (field[valueStart] == ' ' || field[valueStart] == '\t'))
        ++valueStart;
    out_->closeField(colon, valueStart, field.size());
    return true;
}

std::optional<std::size_t> parseHeaderBlock(std::string_view bytes, RequestHeaders& out) {
    HeaderBlockReader reader;
    reader.start(out);
    std::size_t pos = 0;
    while (true) {
        auto lf = bytes.find('\n', pos);
        if (lf == std::string_view::npos) return std::nullopt;
        auto line = bytes.substr(pos, lf - pos);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // Moved before the line is judged, so that at the end pos also counts the empty line's LF.
        pos = lf + 1;
        switch (reader.feed(line)) {
            case HeaderBlockReader::Step::more:
                break;
            case HeaderBlockReader::Step::end:
                return pos;
            case HeaderBlockReader::Step::malformed:
                return std::nullopt;
        }
    }
}

}  // namespace staticd
