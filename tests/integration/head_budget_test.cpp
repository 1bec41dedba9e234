// The process-wide head budget on the wire: a head that outgrows the read
// buffer is not read on while the budget lacks room, ordinary heads are
// answered meanwhile, and once room is freed every waiting head is read
// whole and answered as it would have been without the wait.

#include <poll.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "in_process_server.h"
#include "process_probe.h"
#include "runtime/head_memory.h"
#include "server/connection.h"

namespace staticd::test {
namespace {

Task<void> writeText(ResponseWriter& w, std::string text) {
    (void)co_await w.writeBody(text);
}

// Answers with the bytes of all header values and the X-Tail value: a byte
// lost or repeated anywhere in a head shows in the answer.
Task<void> describeHead(ResponseWriter& w, HttpRequest& r) {
    std::size_t bytes = 0;
    r.headers.forEach([&](std::string_view, std::string_view value) { bytes += value.size(); });
    return writeText(w, std::to_string(bytes) + " " + std::string(r.headers.get("X-Tail")));
}

std::string answer(std::string_view body) {
    return "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + std::string(body);
}

struct HugeHead {
    std::string bytes;
    std::string expected;  // the answer's body
};

// A head of one long line or of many lines, each with a tail of its own.
HugeHead hugeHead(int i) {
    std::string head = "GET / HTTP/1.1\r\nHost: a\r\n";
    std::size_t values = 0;
    if (i % 2 == 0) {
        const std::string value(300000 + i, 'a' + i);
        head += "X-Long: " + value + "\r\n";
        values += value.size();
    } else {
        for (int line = 0; line < 300; ++line) {
            const std::string value(1000 + line, 'a' + i);
            head += "X-Part-" + std::to_string(line) + ": " + value + "\r\n";
            values += value.size();
        }
    }
    const std::string tail = "tail-" + std::to_string(i);
    head += "X-Tail: " + tail + "\r\n\r\n";
    return {head, std::to_string(values + tail.size()) + " " + tail};
}

// A response of a known body length, read head first.
std::string readAnswer(const Client& c, std::size_t bodyLength) {
    std::string head = c.readHead();
    return maskDates(head + c.read(bodyLength));
}

bool sentNothing(const Client& c, int waitMs) {
    pollfd p{c.fd(), POLLIN, 0};
    return ::poll(&p, 1, waitMs) == 0;
}

// Restores the start-up budget whatever the test's outcome.
struct BudgetForTest {
    explicit BudgetForTest(std::size_t bytes) { headBudget::setLimit(bytes); }
    ~BudgetForTest() { headBudget::setLimit(0); }
};

TEST(HeadBudget, HugeHeadsWaitForRoomAndLoseNothing) {
    // Room for one huge head at a time.
    BudgetForTest budget(headAllowance);
    InProcessServer server(describeHead);

    // The holder takes the only share and stops halfway through a line.
    const std::string holderHead =
        "GET / HTTP/1.1\r\nHost: a\r\nX-Long: " + std::string(200000, 'h') +
        "\r\nX-Tail: holder\r\n\r\n";
    const std::size_t half = holderHead.size() / 2;
    Client holder(server);
    holder.send(holderHead.substr(0, half));
    ASSERT_TRUE(eventually([] { return headBudget::inUse() == std::size_t{headAllowance}; }));

    constexpr int waiting = 4;
    std::vector<HugeHead> heads;
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<std::thread> senders;
    for (int i = 0; i < waiting; ++i) {
        heads.push_back(hugeHead(i));
        clients.push_back(std::make_unique<Client>(server));
    }
    // The kernel holds only part of a head the server does not read, so
    // each is sent from a thread of its own.
    for (int i = 0; i < waiting; ++i)
        senders.emplace_back([&, i] { clients[i]->send(heads[i].bytes); });

    // An ordinary head is answered at once, while the huge ones get nothing.
    Client plain(server);
    plain.send("GET / HTTP/1.1\r\nHost: a\r\nX-Tail: plain\r\n\r\n");
    EXPECT_EQ(readAnswer(plain, 7), answer("5 plain"));
    for (const auto& c : clients)
        EXPECT_TRUE(sentNothing(*c, 50));

    // Once the holder's head is whole and answered, its share goes to the
    // waiting heads one after another.
    holder.send(holderHead.substr(half));
    EXPECT_EQ(readAnswer(holder, 13), answer("200006 holder"));
    for (int i = 0; i < waiting; ++i)
        EXPECT_EQ(readAnswer(*clients[i], heads[i].expected.size()), answer(heads[i].expected))
            << "head " << i;
    for (auto& t : senders)
        t.join();
    EXPECT_TRUE(eventually([] { return headBudget::inUse() == 0; }));
}

}  // namespace
}  // namespace staticd::test
