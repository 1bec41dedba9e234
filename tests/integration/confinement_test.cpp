// The real binary confines itself once it listens: every thread, the workers
// included, runs under the system-call filter with no_new_privs, the server
// still serves, and the confinement adds no log line.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "runtime/confinement.h"
#include "support.h"
#include "support/log_lines.h"

namespace staticd::test {
namespace {

// The value of a "Name:\tvalue" line of a /proc status file.
std::string statusField(const std::string& path, const std::string& name) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(name + ":"))
            return line.substr(line.find_first_not_of(" \t", name.size() + 1));
    return "";
}

TEST(Confinement, EveryThreadOfTheServerIsConfinedAndItStillServes) {
    if (!confinementBuiltIn()) GTEST_SKIP() << "this build does not confine itself";
    TempDir root;
    root.write("hello.txt", "hello\n");
    RunningServer server(root.path());

    Response r = fetch(server.port, "GET /hello.txt HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.body, "hello\n");

    std::string task = "/proc/" + std::to_string(server.process.pid()) + "/task";
    int threads = 0;
    for (const auto& t : std::filesystem::directory_iterator(task)) {
        std::string status = t.path().string() + "/status";
        EXPECT_EQ(statusField(status, "Seccomp"), "2") << status;
        EXPECT_EQ(statusField(status, "NoNewPrivs"), "1") << status;
        ++threads;
    }
    EXPECT_GE(threads, 2) << "the workers run on threads of their own";

    auto messages = logMessages(server.process.stderrText());
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].starts_with("Listening at ")) << messages[0];
}

}  // namespace
}  // namespace staticd::test
