#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "runtime/event_loop.h"
#include "runtime/io.h"

namespace staticd {

// When a coroutine that never has to wait lets the worker's others run. A
// socket that always takes the bytes and a client that pipelines without
// pause would otherwise hold the worker for as long as they like. The rules,
// side by side:
//   - after 512 KiB sent since its last turn, the next send waits for the
//     round's end first (a long body takes turns);
//   - while others wait in the round, a piece of a body ends with the turn,
//     so the worker's bodies go out side by side; alone, it is all the
//     socket takes;
//   - an answer whose connection has nothing more buffered leaves at the
//     round's end, with the round's other answers;
//   - one whose next request is already buffered leaves at once, but every
//     32nd, and any once the round has run for 1 ms, waits for the round's
//     end too;
//   - waiting for input lets the others run as well, so it starts afresh.
class Turns {
  public:
    static constexpr uint32_t bytesPerTurn = 512 << 10;
    static constexpr uint32_t answersPerTurn = 32;
    static constexpr int64_t longRoundNs = 1000000;

    // Before a send: whether the turn is used up.
    bool sendMustWait() const { return sent_ >= bytesPerTurn; }
    void countSent(std::size_t n) {
        sent_ += static_cast<uint32_t>(n < bytesPerTurn ? n : bytesPerTurn);
    }
    uint32_t sent() const { return sent_; }
    // How much of rest one send offers; the turn is not used up.
    std::size_t piece(std::size_t rest) const {
        const EventLoop* loop = EventLoop::current();
        if (loop == nullptr || !loop->othersWaiting()) return rest;
        return std::min<std::size_t>(rest, bytesPerTurn - sent_);
    }

    // Before an answer leaves: whether it waits for the round's end.
    bool answerMustWait(bool nextRequestBuffered) {
        return !nextRequestBuffered || ++answers_ == answersPerTurn || roundRunsLong();
    }

    // The coroutine waited, or is about to: the others have run.
    void start() {
        sent_ = 0;
        answers_ = 0;
    }
    // Waits for the end of the round, letting the worker's others run.
    DeferAwaitable give() {
        start();
        return {};
    }

  private:
    static bool roundRunsLong() {
        const EventLoop* loop = EventLoop::current();
        return loop != nullptr && EventLoop::nowNs() - loop->roundStartNs() > longRoundNs;
    }

    // Four bytes in all: this sits in every connection's frame. A send counts
    // at most one turn's worth and follows a check, so the count stays
    // below two turns' worth.
    uint32_t sent_ : 24 = 0;
    uint32_t answers_ : 8 = 0;
};

}  // namespace staticd
