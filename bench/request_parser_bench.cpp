// A typical browser request head through HeadParser, one line at a time as the
// connection layer feeds it, reusing one parser and one record throughout.
#include <benchmark/benchmark.h>

#include <string_view>

#include "server/request_parser.h"

namespace {

// Times HeadParser on a long browser head and on a one-field head, and parseChunkSizeLine on a
// single line. Both head benchmarks reuse one parser and one request, so each iteration calls
// start before feedLines, which cuts the head into lines and stops at the first status other than
// needMore.
constexpr std::string_view browserHead =
    "GET /assets/css/site.min.css?v=20240102 HTTP/1.1\r\n"
    "Host: www.example.com\r\n"
    "Connection: keep-alive\r\n"
    "sec-ch-ua: \"Not_A Brand\";v=\"8\", \"Chromium\";v=\"120\"\r\n"
    "sec-ch-ua-mobile: ?0\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36\r\n"
    "sec-ch-ua-platform: \"Linux\"\r\n"
    "Accept: text/css,*/*;q=0.1\r\n"
    "Sec-Fetch-Site: same-origin\r\n"
    "Sec-Fetch-Mode: no-cors\r\n"
    "Sec-Fetch-Dest: style\r\n"
    "Referer: https://www.example.com/docs/index.html\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Accept-Language: en-GB,en;q=0.9,de;q=0.8\r\n"
    "If-Modified-Since: Tue, 02 Jan 2024 10:00:00 GMT\r\n"
    "\r\n";

// The head must hold a line that ends the parse, such as the closing blank one: past the last line
// feed find gives npos, and npos + 1 wraps to 0, the start of the head.
void feedLines(staticd::HeadParser& parser, std::string_view head) {
    std::size_t pos = 0;
    while (true) {
        auto lf = head.find('\n', pos);
        // The line keeps its CR and loses its LF: in the minimal head the first LF is at 15, so 15
        // bytes go in and pos becomes 16.
        if (parser.feedLine(head.substr(pos, lf - pos)) != staticd::HeadParser::Status::needMore)
            return;
        pos = lf + 1;
    }
}

void BM_BrowserHead(benchmark::State& state) {
    staticd::HeadParser parser;
    staticd::HttpRequest request;
    for (auto _ : state) {
        parser.start(request);
        feedLines(parser, browserHead);
        auto reason = staticd::checkRequest(request);
        benchmark::DoNotOptimize(reason);
        benchmark::DoNotOptimize(request.declaredLength);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * browserHead.size()));
}
BENCHMARK(BM_BrowserHead);

void BM_MinimalHead(benchmark::State& state) {
    staticd::HeadParser parser;
    staticd::HttpRequest request;
    for (auto _ : state) {
        parser.start(request);
        feedLines(parser, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
        benchmark::DoNotOptimize(request.declaredLength);
    }
}
BENCHMARK(BM_MinimalHead);

void BM_ChunkSizeLine(benchmark::State& state) {
    for (auto _ : state) {
        // CR kept and LF cut, as in feedLines; 1f40 is hexadecimal for 8000, and an extension
        // follows the semicolon.
        auto size = staticd::parseChunkSizeLine("1f40;name=value\r");
        benchmark::DoNotOptimize(size);
    }
}
BENCHMARK(BM_ChunkSizeLine);

}  // namespace
