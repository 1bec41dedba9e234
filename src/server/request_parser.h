#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/header_map.h"
#include "base/text.h"
#include "server/http_request.h"
#include "server/request_target.h"

namespace staticd {

// Why a head was refused. Only endOfInput (nothing of a request line arrived)
// is answered with silence; the connection layer answers every other kind
// with the same plain 400, so the kinds exist for tests and diagnosis.
enum class ParseFailure {
    endOfInput,
    unexpectedEnd,
    malformedRequestLine,
    malformedVersion,
    badTarget,
    malformedHeaderLine,
    codingBeforeHttp11,
    unsupportedTransferCoding,
    repeatedChunked,
    conflictingContentLength,
    headContentLength,
    headChunked,
    badContentLength,
    badTrailerName,
    trailerWithoutChunked,
};

// Parses one request head into an HttpRequest, fed line by line so that a bad
// request line is known before the rest of the head arrives. The head's
// bytes are written once, into the arena of request.headers: the request
// line, whose parts the record views, and the fields. It has no size limit:
// the caller's allowance bounds it.
//
// The header block: a line beginning with SP or HT continues the previous
// one; every physical line is trimmed of SP/HT and continuations are joined
// with one space. The name is the text before the first ':', in canonical
// form; a space right before the ':' makes the field malformed, and a line
// whose name is empty is dropped. The value is the text after the ':' minus
// its leading SP/HT. Values accumulate in order. A field is only judged once
// the next line shows it has no continuation; the empty line ends the block.
//
// On done the record holds method, target, url, protocol, version, headers
// (Host, Transfer-Encoding and Trailer removed, Content-Length reduced to one
// value), host, the connection options and the framing:
//   chunked              declaredLength -1 (never for "HEAD": that fails)
//   http2Upgrade         declaredLength -1, chunked false, no body at all
//   otherwise            declaredLength >= 0 bytes follow
// The body reader is the caller's to set up; request.body is left null.
class HeadParser {
  public:
    enum class Status { needMore, done, failed };

    // Begins a new head into request, clearing it but keeping its small
    // storage: a large piece a head made grow is given back.
    void start(HttpRequest& request);
    // Begins a header block alone, such as a trailer section: its fields are
    // added to out, which is not cleared, and none is taken out of it.
    void startBlock(RequestHeaders& out);
    // One line without its LF; a CR right before the LF may still be on it
    // and is dropped here. After feedPart, the rest of the line.
    Status feedLine(std::string_view line) {
        if (collectFrom_ != notCollecting) line = collected(line);
        if (line.ends_with('\r')) line.remove_suffix(1);
        return feed(line);
    }
    // The start, or more, of a line whose end has not arrived: it is
    // collected in the arena until feedLine or feedEnd brings the rest.
    void feedPart(std::string_view bytes);
    // The input ended. partial holds the bytes after the last LF (possibly
    // none); they form a last line whose trailing CR is kept, as no LF follows.
    Status feedEnd(std::string_view partial = {});
    // Valid once a feed returned failed.
    ParseFailure failure() const { return failure_; }

  private:
    Status feed(std::string_view line) {
        if (status_ != Status::needMore) return status_;
        return inFields_ ? fieldLine(line) : parseRequestLine(line);
    }
    // The line collected by feedPart, with rest appended.
    std::string_view collected(std::string_view rest);
    Status parseRequestLine(std::string_view line);
    Status fieldLine(std::string_view line);
    bool closeField();
    bool takeField(std::string_view name, std::string_view value);
    Status finishHead();
    Status fail(ParseFailure f);
    std::optional<ParseFailure> frameBody();

    // Null for a block alone.
    HttpRequest* req_ = nullptr;
    RequestHeaders* out_ = nullptr;
    Status status_ = Status::needMore;
    // Past the request line, or a block alone.
    bool inFields_ = false;
    // The field being read, joined and trimmed, is the open field of out_.
    bool fieldOpen_ = false;
    bool sawFieldLine_ = false;
    // A Transfer-Encoding, Content-Length or Trailer field was read.
    bool framed_ = false;
    bool sawConnection_ = false;
    bool sawExpect_ = false;
    // Some Connection element is keep-alive, or close.
    bool keepAliveElement_ = false;
    bool closeElement_ = false;
    // While feedPart collects a line: where it begins, after the open
    // field's bytes (a field waiting for its continuation lines).
    static constexpr std::size_t notCollecting = SIZE_MAX;
    std::size_t collectFrom_ = notCollecting;
    ParseFailure failure_ = ParseFailure::endOfInput;
};

// Parses a header block that starts at bytes[0]: lines ending in LF (one CR
// before the LF dropped), up to and including the first empty line. Returns
// the number of bytes consumed through that line's LF, or nullopt when a field
// is malformed or the bytes end first. Fields are added to out.
std::optional<std::size_t> parseHeaderBlock(std::string_view bytes, RequestHeaders& out);

// A chunk-size line without its LF: trailing SP/HT/CR/LF and any ';'
// extensions dropped, then 1 to 16 hex digits. Nullopt for none, or for any
// other byte, a sign or a space included.
std::optional<uint64_t> parseChunkSizeLine(std::string_view line);

// The version, Host and header-validity checks that follow a parsed head, in
// their order of precedence. Returns the reason text of the 400 reply, or
// nullopt when the request is acceptable.
std::optional<std::string_view> checkRequest(const HttpRequest& request);

}  // namespace staticd
