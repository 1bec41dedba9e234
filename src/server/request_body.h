#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/result.h"
#include "runtime/task.h"

namespace staticd {

class Connection;
struct HttpRequest;

inline constexpr int64_t bodyCloseLimit = 262144;
// Error::code of a read from a body that was already closed.
inline constexpr int bodyClosedError = -1;

// The body of one request, read through the connection's read buffer: a
// fixed number of bytes, or chunked. No body (declared length 0) is a fixed
// one that has ended before it is read.
class RequestBody {
  public:
    // Sets itself up from the request's framing and becomes request.body.
    RequestBody(Connection& connection, HttpRequest& request);

    // Reads up to len bytes; 0 (for len > 0) is the end of the body. When
    // the request announced Expect: 100-continue, the first read sends the
    // interim line.
    Task<Result<std::size_t>> read(char* buf, std::size_t len);
    // Reads and discards a bounded rest, or gives up on it.
    Task<Result<void>> close();
    // Reads and discards up to limit bytes, without the interim line: the
    // count, which falls short of limit only when the body ended.
    Task<Result<int64_t>> discard(int64_t limit);

    bool ended() const { return ended_; }
    bool closed() const { return closed_; }
    bool closedEarly() const { return closedEarly_; }
    int64_t remaining() const { return remaining_; }
    bool expectContinue() const { return expectContinue_; }
    bool continueSent() const { return continueSent_; }
    void setExpectContinue() { expectContinue_ = true; }

  private:
    Task<Result<void>> drainAndClose();
    Task<Result<std::size_t>> readDirect(char* buf, std::size_t len);
    Task<Result<std::size_t>> readChunked(char* buf, std::size_t len);
    Task<Result<void>> readTrailer();
    std::size_t take(char* buf, std::size_t len);
    std::unexpected<Error> failWith(Error e);

    Connection& conn_;
    HttpRequest& req_;
    int64_t remaining_ = 0;  // fixed: bytes left; chunked: bytes left in this chunk
    bool ended_ = false;
    bool closed_ = false;
    bool closedEarly_ = false;
    bool expectContinue_ = false;
    bool continueSent_ = false;
    bool checkChunkEnd_ = false;
    std::optional<Error> failure_;
};

}  // namespace staticd
