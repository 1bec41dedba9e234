/*
 * Forks a child, confines it and tries system calls from inside, because a confinement cannot be
 * lifted again and would otherwise bind the test program itself. The child sends failed checks
 * through a pipe and ends with "done", so a test passes when the report is exactly that one line.
 * Two tests try to change files, one tries to start programs, processes and sockets, and the last
 * shows that the calls needed for serving still work. Files, sockets and descriptors that a
 * confined child could not create are prepared before the fork.
 */
#include "runtime/confinement.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace staticd {
namespace {

// What the confined child reports, one line per failed check, through a pipe
// opened before the confinement.
class Report {
  public:
    explicit Report(int fd) : fd_(fd) {}
    // Writes nothing when ok is true. The errno in the line is the one current at the call, so it
    // explains a failure best when check directly follows the system call it judges.
    void check(bool ok, const std::string& what) {
        if (ok) return;
        std::string line = what + " (errno " + std::to_string(errno) + ")\n";
        [[maybe_unused]] ssize_t w = ::write(fd_, line.data(), line.size());
    }

  private:
    int fd_;
};

// Confines a child process and runs body in it; returns what the child
// reported. The child's last line is "done", so a child that
// ended early (or became another program) cannot pass. Without the filter,
// only no_new_privs and Landlock (with truncation) are put in place, as on a
// kernel that has no seccomp filters.
std::string inConfinedChild(const std::function<void(Report&)>& body, bool filter = true) {
    int fds[2];
    // Close-on-exec matters for the execve check: if that call succeeded, the new program would
    // not hold the write end, and the report would end without "done".
    if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        Report report(fds[1]);
        // A null attribute with size 0 and flag 1 asks for the Landlock ABI version and creates no
        // ruleset. The result is -1 where the kernel lacks Landlock or has it disabled. It is
        // asked before the confinement, so the answer is independent of what confineProcess puts
        // in place.
        long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, 1U);
        if (filter) {
            Confinement c = confineProcess();
            report.check(c.noNewPrivileges && ::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1,
                         "no_new_privs is not set");
            report.check(c.syscallFilter, "no system-call filter");
            // A negative answer from the kernel corresponds to a landlockAbi of 0, so the test
            // also holds on a system without Landlock.
            report.check(c.landlockAbi == (abi > 0 ? abi : 0), "Landlock not in force");
        } else {
            ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
            // no_new_privs has to be set first: without it, the kernel lets only a process with
            // CAP_SYS_ADMIN restrict itself by Landlock.
            report.check(restrictFileSystem(true) == abi, "Landlock not in force");
        }
        // The body runs in the forked copy. What it does to captured variables is not seen by the
        // parent, so results have to go through the report.
        body(report);
        [[maybe_unused]] ssize_t w = ::write(fds[1], "done\n", 5);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[512];
    // Reads to the end of the pipe before waiting for the child; in the other order, a child with
    // a long report could block on a full pipe while the parent waits for it. The end is seen only
    // because the parent has closed its own write end.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    // When fork failed, pid is negative and waitpid is not called. A child killed by a signal, as
    // a seccomp filter may do, fails WIFEXITED and adds a line, so the report no longer equals
    // "done\n".
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        out += "the child did not exit with status 0\n";
    return out;
}

class ConfinementTest : public ::testing::Test {
  protected:
    // A skip in SetUp keeps the test body from running, so none of these tests forks in a build
    // without confinement.
    void SetUp() override {
        if (!confinementBuiltIn()) GTEST_SKIP() << "this build does not confine itself";
    }
};

// Makes a single read of at most 4096 bytes, which is enough for the short files here. A file that
// cannot be opened gives a marker text and a failed read gives the empty text, so a comparison
// with the expected content fails in either case.
std::string readAll(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "<cannot open>";
    std::string out(4096, '\0');
    ssize_t n = ::read(fd, out.data(), out.size());
    ::close(fd);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

// Sorted, because directory iteration has no defined order and the lists taken before and after
// must compare equal.
std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(ConfinementTest, TheFileSystemIsReadOnlyAndStillReadable) {
    test::TempDir dir;
    std::string kept = dir.write("kept", "original bytes\n");
    dir.mkdir("sub");
    std::string sub = dir.join("sub");
    std::string fresh = dir.join("fresh");
    auto before = namesIn(dir.path());
    // Taken before the child runs, to be compared with the state after it.
    struct stat was {};
    ASSERT_EQ(::stat(kept.c_str(), &was), 0);
    // Opened for writing before the confinement, as standard error may be.
    int writable = ::open(kept.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writable, 0);

    std::string report = inConfinedChild([&](Report& r) {
        struct Change {
            const char* what;
            // Each attempt returns its call's result, negative when the call was refused.
            std::function<int()> attempt;
        };
        const char* k = kept.c_str();
        // The attempts run one after another on the same tree and rely on each other being
        // refused: had unlink succeeded, rename would fail merely because the file is gone. The
        // contents and the directory listing are therefore checked again after the loop.
        const Change changes[] = {
            {"open for writing", [&] { return ::open(k, O_WRONLY | O_CLOEXEC); }},
            {"open for reading and writing", [&] { return ::open(k, O_RDWR | O_CLOEXEC); }},
            {"open with O_TRUNC", [&] { return ::open(k, O_RDONLY | O_TRUNC | O_CLOEXEC); }},
            {"open with O_APPEND", [&] { return ::open(k, O_WRONLY | O_APPEND | O_CLOEXEC); }},
            {"create a file", [&] { return ::open(fresh.c_str(), O_RDONLY | O_CREAT, 0644); }},
            {"creat", [&] { return ::creat(fresh.c_str(), 0644); }},
            {"truncate", [&] { return ::truncate(k, 0); }},
            {"ftruncate a descriptor opened before", [&] { return ::ftruncate(writable, 0); }},
            {"openat with O_TRUNC",
             [&] {
                 // Calls the kernel directly, so the refusal does not depend on how the C library
                 // carries out open.
                 return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, k, O_RDONLY | O_TRUNC));
             }},
            {"mkdir", [&] { return ::mkdir(fresh.c_str(), 0755); }},
            {"mkfifo", [&] { return ::mkfifo(fresh.c_str(), 0644); }},
            {"rmdir", [&] { return ::rmdir(sub.c_str()); }},
            {"unlink", [&] { return ::unlink(k); }},
            {"rename", [&] { return ::rename(k, fresh.c_str()); }},
            {"link", [&] { return ::link(k, fresh.c_str()); }},
            {"symlink", [&] { return ::symlink(k, fresh.c_str()); }},
            {"chmod", [&] { return ::chmod(k, 0777); }},
            {"utimensat", [&] { return ::utimensat(AT_FDCWD, k, nullptr, 0); }},
        };
        for (const Change& c : changes)
            r.check(c.attempt() < 0, std::string(c.what) + " succeeded");

        r.check(readAll(kept) == "original bytes\n", "the file cannot be read");
        r.check(namesIn(dir.path()) == before, "the directory cannot be listed");
    });
    EXPECT_EQ(report, "done\n");
    ::close(writable);

    // Repeats the checks from the unconfined parent, which does not rely on what the child said.
    // The mode would reveal a chmod, and the modification time a utimensat or a write that left
    // the bytes equal. The access time is not compared, since reading may change it.
    EXPECT_EQ(readAll(kept), "original bytes\n");
    EXPECT_EQ(namesIn(dir.path()), before);
    struct stat is {};
    ASSERT_EQ(::stat(kept.c_str(), &is), 0);
    EXPECT_EQ(is.st_mode, was.st_mode);
    EXPECT_EQ(is.st_mtim.tv_sec, was.st_mtim.tv_sec);
    EXPECT_EQ(is.st_mtim.tv_nsec, was.st_mtim.tv_nsec);
}

// Landlock alone, as where the kernel has no seccomp filters, keeps the
// tree unwritable and refuses truncation too.
TEST_F(ConfinementTest, LandlockAloneRefusesWritingAndTruncating) {
    // Landlock can refuse truncation from ABI 3 on. Without Landlock the call returns -1, which is
    // also below 3 and skips the test.
    if (::syscall(SYS_landlock_create_ruleset, nullptr, 0, 1U) < 3)
        GTEST_SKIP() << "no Landlock with truncation here";
    test::TempDir dir;
    std::string kept = dir.write("kept", "original bytes\n");
    std::string fresh = dir.join("fresh");
    std::string report = inConfinedChild(
        [&](Report& r) {
            // The list is shorter than in the test with the filter. Landlock has no access right
            // for chmod or utimensat, and it settles the right to ftruncate when a file is opened,
            // so a descriptor opened earlier would keep it.
            const char* k = kept.c_str();
            r.check(::open(k, O_WRONLY | O_CLOEXEC) < 0, "open for writing succeeded");
            r.check(::open(k, O_RDONLY | O_TRUNC | O_CLOEXEC) < 0, "open with O_TRUNC succeeded");
            r.check(::truncate(k, 0) < 0, "truncate succeeded");
            r.check(::open(fresh.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644) < 0,
                    "create a file succeeded");
            r.check(::unlink(k) < 0, "unlink succeeded");
            r.check(readAll(kept) == "original bytes\n", "the file cannot be read");
        },
        false);
    EXPECT_EQ(report, "done\n");
    EXPECT_EQ(readAll(kept), "original bytes\n");
}

// A loopback listener with one connection made before the confinement; the
// connection is accepted after it.
struct Loopback {
    int listener = -1;
    int client = -1;
    sockaddr_in address{};

    // The address is left with port 0, so bind picks a free port, and getsockname writes it back
    // into address for connect to use. A blocking connect returns although nobody has called
    // accept yet, because the kernel completes the handshake and queues the connection on the
    // listener.
    Loopback() {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof address;
        auto* sa = reinterpret_cast<sockaddr*>(&address);
        EXPECT_EQ(::bind(listener, sa, sizeof address), 0);
        EXPECT_EQ(::listen(listener, 8), 0);
        EXPECT_EQ(::getsockname(listener, sa, &len), 0);
        client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::connect(client, sa, sizeof address), 0);
    }
    ~Loopback() {
        ::close(client);
        ::close(listener);
    }
};

TEST_F(ConfinementTest, NoProgramProcessOrNewSocket) {
    Loopback net;
    // Created before the confinement, since socket itself is refused afterwards and connect needs
    // a descriptor to be tried on.
    int unconnected = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(unconnected, 0);
    std::string report = inConfinedChild([&](Report& r) {
        struct Denied {
            const char* what;
            std::function<long()> attempt;
        };
        auto* sa = reinterpret_cast<sockaddr*>(&net.address);
        // Several of these would succeed for an ordinary process: connect has a live listener to
        // reach, and setuid only asks for the user ID already held. Their EPERM therefore comes
        // from the confinement and not from missing privileges.
        const Denied denied[] = {
            {"execve",
             [] {
                 // If this succeeded, the child would turn into /bin/true and never write "done",
                 // so the missing last line would reveal it.
                 char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
                 return ::execve("/bin/true", argv, environ);
             }},
            {"fork",
             [] {
                 // Should a process be created after all, it exits at once and is reaped, and the
                 // attempt returns 0, which the loop reports as not refused. Without the exit, the
                 // new process would go on through the rest of the body.
                 pid_t p = ::fork();
                 if (p == 0) ::_exit(0);
                 if (p > 0) ::waitpid(p, nullptr, 0);
                 return p > 0 ? 0 : p;
             }},
            {"clone without CLONE_THREAD",
             [] {
                 // With SIGCHLD alone and no stack, a raw clone behaves like fork. It reaches the
                 // kernel without the C library, and differs from starting a thread by the missing
                 // CLONE_THREAD.
                 long p = ::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
                 if (p == 0) ::_exit(0);
                 if (p > 0) ::waitpid(static_cast<pid_t>(p), nullptr, 0);
                 return p > 0 ? 0 : p;
             }},
            {"socket", [] { return ::socket(AF_INET, SOCK_STREAM, 0); }},
            {"socketpair",
             [] {
                 int sv[2];
                 return ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
             }},
            {"connect", [&] { return ::connect(unconnected, sa, sizeof net.address); }},
            {"ptrace", [] { return ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr); }},
            {"unshare", [] { return ::unshare(CLONE_NEWUSER); }},
            {"setuid", [] { return ::setuid(::getuid()); }},
            // Without the filter these fail harmlessly as root (ENOENT).
            {"mount", [] { return ::mount("none", "/nonexistent", "tmpfs", 0, nullptr); }},
            {"umount2", [] { return ::umount2("/nonexistent", 0); }},
        };
        for (const Denied& d : denied) {
            // errno is cleared so that a value left by the attempt before cannot pass for this
            // one's. EPERM is required exactly: a mount that fails with ENOENT was not stopped by
            // the filter.
            errno = 0;
            long result = d.attempt();
            r.check(result == -1 && errno == EPERM, std::string(d.what) + " was not refused");
        }
    });
    EXPECT_EQ(report, "done\n");
    ::close(unconnected);
}

// What serving needs after the confinement: threads, epoll and eventfd,
// accepting and a round trip on loopback, a file read and sent with
// sendfile, large allocations given back to the system.
TEST_F(ConfinementTest, ServingStillWorks) {
    test::TempDir dir;
    std::string file = dir.write("body", "file body\n");
    Loopback net;
    std::string report = inConfinedChild([&](Report& r) {
        bool ran = false;
        // Joining before ran is read makes the write visible here and rules out a data race.
        std::thread([&] { ran = true; }).join();
        r.check(ran, "a thread did not run");

        int ep = ::epoll_create1(EPOLL_CLOEXEC);
        int ev = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        r.check(ep >= 0 && ev >= 0, "no epoll or eventfd");
        epoll_event e{EPOLLIN, {}};
        // The conditions run in order: the eventfd is registered, its counter is raised from 0 to
        // 1, which makes it readable, and epoll_wait must then report one event within a second.
        r.check(::epoll_ctl(ep, EPOLL_CTL_ADD, ev, &e) == 0 && ::eventfd_write(ev, 1) == 0 &&
                    ::epoll_wait(ep, &e, 1, 1000) == 1,
                "an eventfd wake-up was not seen");

        // Takes the connection that Loopback queued before the confinement; no new connection
        // could be made from in here.
        int server = ::accept4(net.listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        r.check(server >= 0, "accept4 failed");
        // MSG_NOSIGNAL turns a broken connection into an error result, where SIGPIPE would kill
        // the child before it could report the check.
        r.check(::send(net.client, "ping", 4, MSG_NOSIGNAL) == 4, "the client cannot send");
        char buf[64] = {};
        e = {EPOLLIN, {}};
        r.check(
            ::epoll_ctl(ep, EPOLL_CTL_ADD, server, &e) == 0 && ::epoll_wait(ep, &e, 1, 5000) == 1,
            "the server socket never became readable");
        r.check(::recv(server, buf, sizeof buf, 0) == 4 && std::memcmp(buf, "ping", 4) == 0,
                "the server did not receive the request");
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        // With a null offset sendfile reads from the file's own position, here 0. The count of 10
        // is the whole length of "file body\n".
        r.check(fd >= 0 && ::sendfile(server, fd, nullptr, 10) == 10, "sendfile failed");
        // MSG_WAITALL makes the blocking client wait for all ten bytes, as a stream may deliver
        // them in pieces.
        r.check(::recv(net.client, buf, 10, MSG_WAITALL) == 10 &&
                    std::memcmp(buf, "file body\n", 10) == 0,
                "the client did not receive the file");

        // 64 shifted left by 20 is 67108864 bytes, or 64 MiB.
        std::size_t size = 64 << 20;
        void* big =
            ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        r.check(big != MAP_FAILED, "mmap failed");
        if (big != MAP_FAILED) {
            // Writing to the pages makes the kernel back them with memory, so that madvise has
            // something to release.
            std::memset(big, 1, size);
            r.check(::madvise(big, size, MADV_DONTNEED) == 0 && ::munmap(big, size) == 0,
                    "memory could not be given back");
        }
        ::close(fd);
        ::close(server);
        ::close(ev);
        ::close(ep);
    });
    EXPECT_EQ(report, "done\n");
}

}  // namespace
}  // namespace staticd
