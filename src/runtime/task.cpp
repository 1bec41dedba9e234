#include "runtime/task.h"

namespace staticd {

namespace {

struct Detached {
    struct promise_type : detail::PooledFrame {
        Detached get_return_object() noexcept { return {}; }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { std::terminate(); }
    };
};

Detached runDetached(Task<void> task) {
    co_await task;
}

}  // namespace

void spawn(Task<void> task) {
    runDetached(std::move(task));
}

}  // namespace staticd
