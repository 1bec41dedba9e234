#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/header_map.h"
#include "base/result.h"
#include "runtime/task.h"
#include "server/framing.h"

namespace staticd {

class Connection;
class Flush;
struct HttpRequest;

// The per-request writer that handlers answer through. It owns the head
// snapshot and the 2048-byte body buffer, drains the request body when the
// framing asks for it, and serialises what decideFraming chose; bytes leave
// through the connection's 4096-byte output buffer.
class ResponseWriter {
  public:
    // headers is the caller's map, empty, kept from request to request.
    ResponseWriter(Connection& connection, HttpRequest& request, ResponseHeaders& headers);
    ResponseWriter(const ResponseWriter&) = delete;
    ResponseWriter& operator=(const ResponseWriter&) = delete;
    ~ResponseWriter();

    // The handler headers; changes after the status is set do not reach the wire.
    ResponseHeaders& headers();
    // Sets the status once; later calls are ignored.
    void writeStatus(int code);
    // Sets Content-Length to length, then the status: the same as setting
    // the field and writing the status, without reading the number back.
    void writeStatus(int code, int64_t length);
    // Appends body bytes (setting status 200 first if needed). Returns the
    // count accepted, or an error when the status allows no body, the write
    // would pass the declared length, or the connection has failed.
    Task<Result<std::size_t>> writeBody(std::string_view bytes);
    // Whether writeBody takes n bytes into the body buffer, finishing at once.
    bool bodyFits(std::size_t n) const { return n <= bodyBufferSize - bodyUsed_; }
    // Sends up to count bytes of a regular file from offset on; the file's
    // position is neither used nor moved. Stops early, silently, when the
    // file ends or a read or write fails.
    Task<void> copyFromFile(int fd, int64_t offset, int64_t count);
    // The request body was over a handler's limit and was not drained.
    void markRequestTooLarge();

    // For the connection loop.
    Flush finishResponse();
    // Once the answer is finished: whether the connection carries another.
    AfterAnswer afterAnswer() const;

  private:
    static constexpr std::size_t bodyBufferSize = 2048;
    // The part of copyFromFile that sendfile cannot do: read and write on.
    Task<void> copyByReading(int fd, int64_t offset, int64_t left);
    Task<void> copyFromFileLater(int fd, int64_t offset, int64_t count);
    Task<void> sendFileRest(int fd, int64_t offset, int64_t count);
    Task<void> sendFileLater(Task<int64_t> sending, int fd, int64_t offset, int64_t count);
    // Body pieces leave through the framing.
    Task<void> passOn(std::string_view piece);
    Task<void> passOnAfterHead(std::string_view piece);
    Task<void> passChunk(std::string_view piece);
    Task<void> flushBodyBuffer();
    // finishResponse once passed, the body buffer's piece, has been awaited.
    Task<void> finishLater(Task<void> passed);
    Task<Result<std::size_t>> writeBodyThrough(std::string_view bytes);
    // Copies bytes that fit into the body buffer.
    void buffer(std::string_view bytes);
    // The head is written once, as decideFraming chose, with firstPiece as
    // the body bytes it frames. writeHeadNow does it without waiting when it
    // can: false when the request body must be drained first or the head
    // does not fit the output buffer, and writeHeadLater does it then.
    Task<void> writeResponseHead(std::string_view firstPiece);
    bool writeHeadNow(std::string_view firstPiece);
    // writeHeadNow with framing_ already decided.
    bool putHeadNow();
    Task<void> writeHeadLater(std::string_view firstPiece);
    FramingInput framingInput(std::string_view firstPiece) const;
    // The head framing_ describes at p, within end; nullptr when it does not fit.
    char* putHead(char* p, const char* end) const;
    // The head is out: its framing takes effect.
    void headPut();
    bool isHead() const { return std::string_view(req_.method) == "HEAD"; }

    Connection& conn_;
    HttpRequest& req_;
    // The handler headers until the status is set; from then on they are the
    // head snapshot, and headers() hands out late_, a copy that never
    // reaches the wire.
    ResponseHeaders& headers_;
    std::optional<ResponseHeaders> late_;
    bool statusSet_ = false;
    int status_ = 0;
    bool headWritten_ = false;
    int64_t declaredLength_ = -1;
    int64_t bytesWritten_ = 0;
    bool requestTooLarge_ = false;  // the handler's mark
    bool handlerDone_ = false;
    Framing framing_;
    char* bodyBuffer_ = nullptr;
    std::size_t bodyUsed_ = 0;
};

}  // namespace staticd
