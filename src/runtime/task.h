#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/kept_pieces.h"

namespace staticd {

template <class T>
class Task;

namespace detail {

// Whichever of parent and child reaches this rendezvous second continues:
// a child that finishes before its parent has suspended lets the parent's
// await_suspend return false, so a loop of synchronously completing awaits
// never deepens the stack. Frames come from the worker's pool.
struct PromiseBase {
    static void* operator new(std::size_t size) { return takeBuffer(size); }
    static void operator delete(void* p, std::size_t size) noexcept { giveBuffer(p, size); }

    std::coroutine_handle<> continuation;
    std::exception_ptr exception;
    bool arrived = false;
    bool detached = false;  // started by spawn: nobody awaits it

    std::suspend_always initial_suspend() noexcept { return {}; }

    struct FinalAwaiter {
        bool await_ready() noexcept { return false; }
        template <class P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
            PromiseBase& p = h.promise();
            if (p.detached) {
                // A fault that escapes a spawned task has nowhere to go.
                if (p.exception) std::terminate();
                h.destroy();
                return std::noop_coroutine();
            }
            if (!p.arrived) {
                p.arrived = true;
                return std::noop_coroutine();
            }
            return p.continuation;
        }
        void await_resume() noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { exception = std::current_exception(); }
};

template <class T>
struct Returns {
    std::optional<T> value;
    template <class U>
    void return_value(U&& v) {
        value.emplace(std::forward<U>(v));
    }
};
template <>
struct Returns<void> {
    void return_void() noexcept {}
};

template <class T>
struct Promise : PromiseBase, Returns<T> {
    Task<T> get_return_object() noexcept {
        return Task<T>(std::coroutine_handle<Promise>::from_promise(*this));
    }
};

}  // namespace detail

// A lazy coroutine: it starts when awaited, and its result (or exception) is
// delivered to the awaiting coroutine. A Task can also be made already
// finished, without a coroutine: a function whose common case completes at
// once returns ready(value) there and a coroutine only for the rest, which
// saves a frame per call.
template <class T = void>
class [[nodiscard]] Task {
    struct Nothing {};
    using Stored = std::conditional_t<std::is_void_v<T>, Nothing, std::optional<T>>;

  public:
    using promise_type = detail::Promise<T>;
    using Handle = std::coroutine_handle<promise_type>;

    // A finished Task<void>.
    Task() = default;
    explicit Task(Handle h) : h_(h) {}
    template <class U = T>
    requires(!std::is_void_v<U>) static Task ready(U value) {
        Task t;
        t.ready_.emplace(std::move(value));
        return t;
    }
    Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})), ready_(std::move(o.ready_)) {}
    // The replaced task is destroyed with o.
    Task& operator=(Task&& o) noexcept {
        std::swap(h_, o.h_);
        std::swap(ready_, o.ready_);
        return *this;
    }
    ~Task() {
        if (h_) h_.destroy();
    }

    bool await_ready() const noexcept { return !h_; }
    bool await_suspend(std::coroutine_handle<> caller) {
        promise_type& p = h_.promise();
        p.continuation = caller;
        h_.resume();
        if (p.arrived) return false;  // finished without suspending
        p.arrived = true;
        return true;
    }
    T await_resume() {
        if (h_) {
            promise_type& p = h_.promise();
            if (p.exception) std::rethrow_exception(p.exception);
            if constexpr (!std::is_void_v<T>) return std::move(*p.value);
        } else if constexpr (!std::is_void_v<T>) {
            return std::move(*ready_);
        }
    }

    Handle release() noexcept { return std::exchange(h_, {}); }

  private:
    Handle h_;
    [[no_unique_address]] Stored ready_;
};

// Runs a task to completion without an awaiting parent, as its own root: no
// wrapper frame, so a connection costs one frame less. The frames free
// themselves at the end. An escaping exception terminates, so the task must
// catch what it can survive.
inline void spawn(Task<void> task) {
    if (!task.await_ready()) {
        auto h = task.release();
        h.promise().detached = true;
        h.resume();
    }
}

}  // namespace staticd
