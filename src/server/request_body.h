#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/result.h"
#include "runtime/task.h"
#include "server/framing.h"
#include "server/http_request.h"

namespace staticd {

class Connection;

// The body of one request, read through the connection's read buffer: a
// fixed number of bytes, or chunked. No body (declared length 0) is a fixed
// one that has ended before it is read.
class RequestBody {
  public:
    // Sets itself up from the request's framing and becomes request.body.
    RequestBody(Connection& connection, HttpRequest& request)
        : conn_(connection),
          req_(request),
          remaining_(request.chunked ? 0 : std::max<int64_t>(request.declaredLength, 0)),
          ended_(!request.chunked && remaining_ == 0) {
        request.body = this;
    }

    // Reads up to len bytes; 0 (for len > 0) is the end of the body. When
    // the request announced Expect: 100-continue, the first read sends the
    // interim line.
    Task<Result<std::size_t>> read(char* buf, std::size_t len);
    // Reads and discards a bounded rest, or gives up on it.
    Task<Result<void>> close();
    // What is left unread, for the answer's framing: read and discarded up to
    // a bound before the head is written, or found unusable or too large.
    Task<BodyRest> drainRest();

    bool ended() const { return ended_; }
    bool closedEarly() const { return closedEarly_; }

  private:
    Task<Result<void>> drainAndClose();
    Task<Result<std::size_t>> readDirect(char* buf, std::size_t len);
    // Reads and discards up to limit bytes, without the interim line: the
    // count, which falls short of limit only when the body ended.
    Task<Result<int64_t>> discard(int64_t limit);
    Task<Result<std::size_t>> readChunked(char* buf, std::size_t len);
    Task<Result<void>> readTrailer();
    // Up to len buffered bytes of the fixed rest or of the chunk.
    std::size_t take(char* buf, std::size_t len);
    std::unexpected<Error> failWith(Error e);

    Connection& conn_;
    HttpRequest& req_;
    int64_t remaining_ = 0;  // fixed: bytes left; chunked: bytes left in this chunk
    bool ended_ = false;
    bool closed_ = false;
    bool closedEarly_ = false;
    bool continueSent_ = false;
    bool checkChunkEnd_ = false;
    std::optional<Error> failure_;
};

}  // namespace staticd
