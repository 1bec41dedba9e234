#include "runtime/event_loop.h"

#include "base/system_error.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace staticd {

namespace {
// The wake-up eventfd is told apart from connections by this tag.
char wakeTag;

int control(int epfd, int op, int fd, uint32_t events, void* tag) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = tag;
    return ::epoll_ctl(epfd, op, fd, &ev) == 0 ? 0 : errno;
}
}  // namespace

EventLoop::EventLoop() {
    epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epfd_ < 0) throw std::runtime_error(callErrorText("epoll_create1", errno));
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0) {
        int err = errno;
        ::close(epfd_);
        throw std::runtime_error(callErrorText("eventfd", err));
    }
    control(epfd_, EPOLL_CTL_ADD, wakeFd_, EPOLLIN | EPOLLET, &wakeTag);
}

EventLoop::~EventLoop() {
    ::close(epfd_);
    ::close(wakeFd_);
}

int64_t EventLoop::nowNs() {
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

int EventLoop::add(int fd, IoWaiter* waiter) {
    return control(epfd_, EPOLL_CTL_ADD, fd, EPOLLIN | EPOLLRDHUP | EPOLLET, waiter);
}

int EventLoop::remove(int fd) {
    return control(epfd_, EPOLL_CTL_DEL, fd, 0, nullptr);
}

int EventLoop::addShared(int fd, IoWaiter* waiter) {
    return control(epfd_, EPOLL_CTL_ADD, fd, EPOLLIN | EPOLLET | EPOLLEXCLUSIVE, waiter);
}

void EventLoop::watchWrites(int fd, IoWaiter* waiter) {
    if (waiter->watchingWrites) return;
    waiter->watchingWrites = true;
    // Re-arming reports writability at once if space opened up meanwhile.
    control(epfd_, EPOLL_CTL_MOD, fd, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, waiter);
}

void EventLoop::addTimer(int64_t deadlineNs, std::coroutine_handle<> h) {
    timers_.emplace(deadlineNs, h);
}

void EventLoop::stop() {
    post([this] { stopping_ = true; });
}

void EventLoop::post(std::function<void()> f) {
    bool first;
    {
        std::lock_guard lock(postMutex_);
        first = posted_.empty();
        posted_.push_back(std::move(f));
    }
    // One wake-up covers everything posted before the loop takes the list.
    if (first) {
        uint64_t one = 1;
        ssize_t r = ::write(wakeFd_, &one, sizeof one);
        (void)r;  // a counter too full to add to has a wake-up pending
    }
}

EventLoop* EventLoop::emptierPeer() const {
    const int mine = connections();
    EventLoop* emptiest = nullptr;
    int least = mine;
    for (EventLoop* peer : peers_) {
        const int n = peer->connections();
        if (n < least) {
            least = n;
            emptiest = peer;
        }
    }
    // The margin keeps counts that only jitter where they are.
    return mine > least + 1 + least / 4 ? emptiest : nullptr;
}

// Timers due when the poll returned; one due later waits for the next round.
// The test for none stands alone so that it is inlined into each round.
void EventLoop::runTimers() {
    if (timers_.empty()) return;
    while (!timers_.empty() && timers_.top().first <= roundStart_) {
        std::coroutine_handle<> h = timers_.top().second;
        timers_.pop();
        h.resume();
    }
}

void EventLoop::run() {
    current_ = this;
    constexpr int maxEvents = 256;
    epoll_event events[maxEvents];
    while (!stopping_) {
        int timeout = deferred_.empty() ? -1 : 0;
        if (timeout != 0 && !timers_.empty()) {
            const int64_t wait = timers_.top().first - nowNs() + 999999;
            timeout = static_cast<int>(std::max<int64_t>(wait / 1000000, 0));
        }
        // Called directly, as the socket calls of io.h are: the C library's
        // wrapper is a cancellation point, and no thread here is cancelled.
        auto n = ::syscall(SYS_epoll_pwait, epfd_, events, maxEvents, timeout, nullptr, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        roundStart_ = nowNs();
        for (int i = 0; i < n; ++i) {
            void* tag = events[i].data.ptr;
            if (tag == &wakeTag) {
                uint64_t count;
                while (::read(wakeFd_, &count, sizeof count) > 0) {
                }
                {
                    std::lock_guard lock(postMutex_);
                    taking_.swap(posted_);
                }
                // The two lists trade places and keep their capacity.
                for (auto& f : taking_)
                    f();
                taking_.clear();
                continue;
            }
            auto* w = static_cast<IoWaiter*>(tag);
            const uint32_t e = events[i].events;
            std::coroutine_handle<> h;
            if (e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) w->readable = true;
            if (e & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) w->hangup = true;
            if ((e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) && w->reader) {
                h = std::exchange(w->reader, {});
            } else if ((e & (EPOLLOUT | EPOLLHUP | EPOLLERR)) && w->writer) {
                h = std::exchange(w->writer, {});
            }
            leftInRound_ = static_cast<int>(n) - i - 1;
            if (h) h.resume();
        }
        leftInRound_ = -1;
        runTimers();
        // One pass a round: what defers again runs after the next poll (which
        // does not block then), so a connection that always has more to do
        // cannot keep the others' events and new connections waiting.
        running_.swap(deferred_);
        for (std::size_t i = 0; i < running_.size(); ++i) {
            leftInRound_ = static_cast<int>(running_.size() - i - 1);
            running_[i].first(running_[i].second);
        }
        running_.clear();
        leftInRound_ = -1;
    }
    current_ = nullptr;
}

}  // namespace staticd
