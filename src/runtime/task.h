#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <utility>

#include "runtime/frame_pool.h"

namespace staticd {

template <class T>
class Task;

namespace detail {

struct PooledFrame {
    static void* operator new(std::size_t size) { return allocateFrame(size); }
    static void operator delete(void* p, std::size_t size) noexcept { freeFrame(p, size); }
};

// Whichever of parent and child reaches this rendezvous second continues:
// a child that finishes before its parent has suspended lets the parent's
// await_suspend return false, so a loop of synchronously completing awaits
// never deepens the stack.
struct PromiseBase : PooledFrame {
    std::coroutine_handle<> continuation;
    std::exception_ptr exception;
    bool arrived = false;

    std::suspend_always initial_suspend() noexcept { return {}; }

    struct FinalAwaiter {
        bool await_ready() noexcept { return false; }
        template <class P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
            PromiseBase& p = h.promise();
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
// delivered to the awaiting coroutine.
template <class T = void>
class [[nodiscard]] Task {
  public:
    using promise_type = detail::Promise<T>;
    using Handle = std::coroutine_handle<promise_type>;

    Task() = default;
    explicit Task(Handle h) : h_(h) {}
    Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
    Task& operator=(Task&& o) noexcept {
        if (this != &o) {
            if (h_) h_.destroy();
            h_ = std::exchange(o.h_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() {
        if (h_) h_.destroy();
    }

    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> caller) {
        promise_type& p = h_.promise();
        p.continuation = caller;
        h_.resume();
        if (p.arrived) return false;  // finished without suspending
        p.arrived = true;
        return true;
    }
    T await_resume() { return h_.promise().take(); }

    Handle release() noexcept { return std::exchange(h_, {}); }

  private:
    Handle h_;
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
