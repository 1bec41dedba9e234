#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "mediatypes/extension_type_table.h"
#include "mediatypes/sniff_content_type.h"

namespace staticd {
namespace {

// Text has to be scanned to its end, so it is the sniffer's slowest input.
void sniffText(benchmark::State& state) {
    std::string data;
    while (data.size() < sniffLength)
        data += "The quick brown fox jumps over the lazy dog.\n";
    data.resize(sniffLength);
    for (auto _ : state)
        benchmark::DoNotOptimize(sniffContentType(data));
}
BENCHMARK(sniffText);

// Random bytes match no signature and fail the text row early.
void sniffBinary(benchmark::State& state) {
    std::string data(sniffLength, '\0');
    std::mt19937 random(7);
    for (char& c : data)
        c = static_cast<char>(random());
    data[0] = 0x01;
    for (auto _ : state)
        benchmark::DoNotOptimize(sniffContentType(data));
}
BENCHMARK(sniffBinary);

void lookupHit(benchmark::State& state) {
    lookupExtensionType(".html");  // loads the table outside the loop
    for (auto _ : state)
        benchmark::DoNotOptimize(lookupExtensionType(".html"));
}
BENCHMARK(lookupHit);

// A hit through the lower-case map after a miss in the exact-case one.
void lookupHitByLowerCase(benchmark::State& state) {
    lookupExtensionType(".html");
    for (auto _ : state)
        benchmark::DoNotOptimize(lookupExtensionType(".HTML"));
}
BENCHMARK(lookupHitByLowerCase);

void lookupMiss(benchmark::State& state) {
    lookupExtensionType(".html");
    for (auto _ : state)
        benchmark::DoNotOptimize(lookupExtensionType(".no-such-extension"));
}
BENCHMARK(lookupMiss);

}  // namespace
}  // namespace staticd
