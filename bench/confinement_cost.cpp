// What the self-confinement costs a request's system calls: for each of
// plain, the system-call filter alone, Landlock alone (as it is beside the
// filter, and with truncation handled as it is without one) and both, a child
// process pinned to one CPU times an open, fstat, read and close of a file
// four directories deep, and a round trip over loopback TCP. Each variant
// runs several times, interleaved with the others, and the median of the
// thread's CPU time per operation is printed; the machine's other load
// shows as spread between the runs.
//
//   confinement_cost [iterations] [rounds] [cpu]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/confinement.h"

namespace {

double cpuNanoseconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

struct Costs {
    double open = 0, roundTrip = 0;
};

// Runs in the child: confines as asked, then measures.
Costs measure(const std::string& file, int iterations, bool filter, int landlock) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    auto* sa = reinterpret_cast<sockaddr*>(&address);
    ::bind(listener, sa, sizeof address);
    ::listen(listener, 1);
    ::getsockname(listener, sa, &length);
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(client, sa, sizeof address);
    int server = ::accept(listener, nullptr, nullptr);
    int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    if ((filter && !staticd::loadSyscallFilter()) ||
        (landlock != 0 && staticd::restrictFileSystem(landlock == 2) == 0))
        std::_Exit(3);

    char buffer[512];
    auto openOnce = [&] {
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        ::fstat(fd, &st);
        [[maybe_unused]] ssize_t n = ::read(fd, buffer, sizeof buffer);
        ::close(fd);
    };
    for (int i = 0; i < 1000; ++i)
        openOnce();
    Costs c;
    double start = cpuNanoseconds();
    for (int i = 0; i < iterations; ++i)
        openOnce();
    double middle = cpuNanoseconds();
    for (int i = 0; i < iterations; ++i) {
        [[maybe_unused]] ssize_t n = ::write(client, "ping", 4);
        n = ::read(server, buffer, 4);
        n = ::write(server, "pong", 4);
        n = ::read(client, buffer, 4);
    }
    c.open = (middle - start) / iterations;
    c.roundTrip = (cpuNanoseconds() - middle) / iterations;
    return c;
}

// One variant in a child process, since a confinement cannot be undone.
bool runChild(const std::string& file, int iterations, int cpu, bool filter, int landlock,
              Costs& out) {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    pid_t pid = ::fork();
    if (pid == 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        ::sched_setaffinity(0, sizeof set, &set);
        Costs c = measure(file, iterations, filter, landlock);
        [[maybe_unused]] ssize_t n = ::write(fds[1], &c, sizeof c);
        std::_Exit(0);
    }
    ::close(fds[1]);
    bool ok = ::read(fds[0], &out, sizeof out) == static_cast<ssize_t>(sizeof out);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int iterations = argc > 1 ? std::atoi(argv[1]) : 50000;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
    int cpu = argc > 3 ? std::atoi(argv[3]) : 1;
    if (!staticd::confinementBuiltIn()) {
        std::fprintf(stderr, "this build does not confine itself\n");
        return 1;
    }
    auto root =
        std::filesystem::temp_directory_path() / ("confinement_cost." + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "a/b/c");
    std::string file = (root / "a/b/c/page.html").string();
    {
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        [[maybe_unused]] ssize_t n = ::write(fd, "<p>small page</p>\n", 18);
        ::close(fd);
    }
    // landlock: 0 none, 1 beside the filter, 2 with truncation handled.
    struct Variant {
        const char* name;
        bool filter;
        int landlock;
        std::vector<double> open, roundTrip;
    };
    Variant variants[] = {
        {"plain", false, 0, {}, {}},    {"filter", true, 0, {}, {}},
        {"landlock", false, 1, {}, {}}, {"landlock+truncate", false, 2, {}, {}},
        {"both", true, 1, {}, {}},
    };
    for (int r = 0; r < rounds; ++r)
        for (Variant& v : variants) {
            Costs c;
            if (!runChild(file, iterations, cpu, v.filter, v.landlock, c)) {
                std::fprintf(stderr, "%s: the child failed\n", v.name);
                return 1;
            }
            v.open.push_back(c.open);
            v.roundTrip.push_back(c.roundTrip);
        }
    std::filesystem::remove_all(root);
    std::printf("%-17s %26s %20s\n", "", "open+fstat+read+close ns", "TCP round trip ns");
    double plainOpen = median(variants[0].open), plainTrip = median(variants[0].roundTrip);
    for (const Variant& v : variants) {
        double open = median(v.open), trip = median(v.roundTrip);
        std::printf("%-17s %17.0f (%+5.0f) %13.0f (%+5.0f)\n", v.name, open, open - plainOpen, trip,
                    trip - plainTrip);
    }
}
