// Request framing that no front end can read differently: each form of
// tests/framing/ambiguous_forms.txt hides a request that a reader framing it
// the other way would answer. Sent with an ordinary request behind it, every
// form gets exactly the answers listed there, to the byte, and the hidden
// request none. Also chunk sizes beyond the signed 64-bit range.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "in_process_server.h"
#include "server/request_body.h"
#include "support/http_text.h"

namespace staticd::test {
namespace {

constexpr std::string_view plain400 =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n400 Bad Request";

// The answer of echoTarget, Date masked.
std::string ok(std::string_view body, bool close = false) {
    std::string out =
        "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nContent-Type: text/plain; charset=utf-8\r\n";
    if (close) out += "Connection: close\r\n";
    return out + "\r\n" + std::string(body);
}

Task<void> writeText(ResponseWriter& w, std::string text) {
    (void)co_await w.writeBody(text);
}

// Answers with the request target and leaves the body to the server.
Task<void> echoTarget(ResponseWriter& w, HttpRequest& r) {
    return writeText(w, std::string(r.target));
}

struct Form {
    std::string name;
    std::string answers;  // the wire bytes they stand for, Date masked
    std::string bytes;
};

std::string unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        char c = text[++i];
        out += c == 'r' ? '\r' : c == 'n' ? '\n' : c == 't' ? '\t' : c;
    }
    return out;
}

std::string expectedAnswers(std::string_view list) {
    std::string out;
    std::istringstream words{std::string(list)};
    for (std::string w; words >> w;) {
        if (w == "400") {
            out += plain400;
        } else if (w.ends_with(":close")) {
            out += ok(w.substr(0, w.size() - 6), true);
        } else {
            out += ok(w);
        }
    }
    return out;
}

std::vector<Form> readForms() {
    std::ifstream in(STATICD_TESTS_DIR "/framing/ambiguous_forms.txt");
    std::vector<Form> forms;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        auto bar = line.find(" | ");
        auto bar2 = line.find(" | ", bar + 3);
        if (bar2 == std::string::npos) {
            ADD_FAILURE() << "malformed line: " << line;
            continue;
        }
        forms.push_back({line.substr(0, bar), expectedAnswers(line.substr(bar + 3, bar2 - bar - 3)),
                         unescape(line.substr(bar2 + 3))});
    }
    return forms;
}

TEST(AmbiguousFraming, NoFormGetsItsHiddenRequestAnswered) {
    const auto forms = readForms();
    ASSERT_GE(forms.size(), 15u);
    InProcessServer server(echoTarget);
    for (const Form& f : forms) {
        SCOPED_TRACE(f.name);
        ASSERT_NE(f.bytes.find("GET /smug HTTP/1.1\r\nHost: t\r\n\r\n"), std::string::npos);
        Client client(server);
        // One send: a refused head must not leave bytes unread at the close.
        client.send(f.bytes + get("/after"));
        client.shutdownWrite();
        EXPECT_EQ(maskDates(client.readToEnd()), f.answers);
    }
    EXPECT_EQ(server.logText(), "");
}

// Records what one read of the body gives, then answers with the target.
Task<void> readSomeAndEcho(ResponseWriter& w, HttpRequest& r, Recorder* rec) {
    char buf[5];
    auto n = co_await r.body->read(buf, sizeof buf);
    rec->put(n ? std::string(buf, *n) : "error");
    (void)co_await w.writeBody(r.target);
}

// Sizes from 8000000000000000 up are sizes like 7fffffffffffffff: a handler
// reads their data, and a body too large to drain ends the connection after
// the answer, its sending direction shut down.
TEST(AmbiguousFraming, ChunkSizesUpToSixteenDigitsAreSizes) {
    Recorder rec;
    InProcessServer server(
        [&rec](ResponseWriter& w, HttpRequest& r) { return readSomeAndEcho(w, r, &rec); });
    const std::string head = request("POST", "/big", "Transfer-Encoding: chunked\r\n");
    for (std::string size :
         {"7fffffffffffffff", "8000000000000000", "ffffffffffffffff", "FFFFFFFFFFFFFFFF;ext"}) {
        SCOPED_TRACE(size);
        {
            Client client(server);
            client.send(head + size + "\r\nhello");
            client.shutdownWrite();
            EXPECT_EQ(maskDates(client.read(wireLength(ok("/big", true)))), ok("/big", true));
            EXPECT_TRUE(client.atEnd());
        }
        {
            Client client(server);
            client.send(head + size + "\r\nhello" + std::string(300000, 'x'));
            client.shutdownWrite();
            EXPECT_EQ(maskDates(client.read(wireLength(ok("/big", true)))), ok("/big", true));
            EXPECT_TRUE(client.atEnd());
        }
    }
    EXPECT_TRUE(server.waitAllClosed());
    EXPECT_EQ(rec.entries(), std::vector<std::string>(8, "hello"));
}

}  // namespace
}  // namespace staticd::test
