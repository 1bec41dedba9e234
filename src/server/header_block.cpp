#include "server/header_block.h"

#include "base/kept_pieces.h"
#include "base/text.h"

namespace staticd {

void HeaderBlockReader::start(RequestHeaders& out) {
    out_ = &out;
    releaseIfLarge(pending_, smallPieceBytes);
    pending_.clear();
    hasPending_ = false;
    lines_ = 0;
}

HeaderBlockReader::Step HeaderBlockReader::feed(std::string_view line) {
    if (line.empty()) return flush() ? Step::end : Step::malformed;
    ++lines_;
    bool continuation = line[0] == ' ' || line[0] == '\t';
    if (continuation && hasPending_) {
        pending_ += ' ';
        pending_.append(trim(line, " \t"));
        return Step::more;
    }
    if (!flush()) return Step::malformed;
    pending_.assign(trim(line, " \t"));
    hasPending_ = true;
    return Step::more;
}

bool HeaderBlockReader::flush() {
    if (!hasPending_) return true;
    hasPending_ = false;
    std::string_view field = pending_;
    auto colon = field.find(':');
    if (colon == std::string_view::npos) return false;
    auto name = field.substr(0, colon);
    // "Name :" is a name that one reader trims and another keeps whole.
    if (name.ends_with(' ')) return false;
    if (name.empty()) return true;
    auto value = field.substr(colon + 1);
    while (!value.empty() && (value[0] == ' ' || value[0] == '\t'))
        value.remove_prefix(1);
    out_->add(name, value);
    // The map holds the field now: a long one is not kept twice.
    releaseIfLarge(pending_, smallPieceBytes);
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
