#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/pool.h"

namespace staticd {

template <class T>
class Task;

namespace detail {

struct PooledFrame {
    static void* operator new(std::size_t size) { return takeBuffer(size); }
    static void operator delete(void* p, std::size_t size) noexcept { giveBuffer(p, size); }
};

// Whichever of parent and child reaches this rendezvous second continues:
// a child that finishes before its parent has suspended lets the parent's
// await_suspend return false, so a loop of synchronously completing awaits
// never deepens the stack.
struct PromiseBase : PooledFrame {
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
struct Promise : PromiseBase {
    std::optional<T> value;
    Task<T> get_return_object() noexcept;
    template <class U>
    void return_value(U&& v) {
        value.emplace(std::forward<U>(v));
    }
    T take() {
        if (exception) std::rethrow_exception(exception);
        return std::move(*value);
    }
};

template <>
struct Promise<void> : PromiseBase {
    Task<void> get_return_object() noexcept;
    void return_void() noexcept {}
    void take() {
        if (exception) std::rethrow_exception(exception);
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
    Task& operator=(Task&& o) noexcept {
        if (this != &o) {
            if (h_) h_.destroy();
            h_ = std::exchange(o.h_, {});
            ready_ = std::move(o.ready_);
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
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
        if constexpr (!std::is_void_v<T>) {
            if (!h_) return std::move(*ready_);
        } else {
            if (!h_) return;
        }
        return h_.promise().take();
    }

    Handle release() noexcept { return std::exchange(h_, {}); }

  private:
    Handle h_;
    [[no_unique_address]] Stored ready_;
};

namespace detail {
template <class T>
Task<T> Promise<T>::get_return_object() noexcept {
    return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() noexcept {
    return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}
}  // namespace detail

// Runs a task to completion without an awaiting parent; the frames free
// themselves at the end. An escaping exception terminates, so the task must
// catch what it can survive.
void spawn(Task<void> task);

}  // namespace staticd
