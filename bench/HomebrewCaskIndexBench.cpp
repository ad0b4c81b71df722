// Cask catalogue indexing: a generated catalogue of 7,000 casks shaped like Homebrew's (see
// CaskCatalogueGenerator.h) is parsed and indexed as the cask index does after a download, next to
// a bare nlohmann-json parse of the same text. Goal: indexing costs at most twice the bare parse in
// time and in peak heap. Peak heap is measured by counting this program's allocations. The ratios are
// printed after the report, with the launch path's peak heap over the size of the cache file it reads.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "AllocationCounter.h"
#include "BenchRatios.h"
#include "CaskCatalogueGenerator.h"
#include "base/Json.h"
#include "homebrew/HomebrewCaskCatalog.h"

namespace {

using nlohmann::json;

const std::string& catalogue() {
    static const std::string text = tandrel::bench::generatedCaskCatalogue(7000);
    return text;
}

void reportPeak(benchmark::State& state, std::size_t baseline) {
    state.counters["peak_MiB"] = static_cast<double>(tandrel::bench::peakSince(baseline)) / (1024.0 * 1024.0);
    state.counters["catalogue_MiB"] = static_cast<double>(catalogue().size()) / (1024.0 * 1024.0);
}

void BM_BareParse(benchmark::State& state) {
    const std::string& text = catalogue();
    const std::size_t baseline = tandrel::bench::startPeak();
    for (auto _ : state) {
        json document = json::parse(text);
        benchmark::DoNotOptimize(document);
    }
    reportPeak(state, baseline);
}
BENCHMARK(BM_BareParse)->Unit(benchmark::kMillisecond);

// What a catalogue download does once the body has arrived: the capped parse, then the index.
void BM_IndexCatalogue(benchmark::State& state) {
    const std::string& text = catalogue();
    const std::size_t baseline = tandrel::bench::startPeak();
    std::size_t bundles = 0;
    for (auto _ : state) {
        auto document = tandrel::parseJson(text, 64 * 1024 * 1024);
        tandrel::HomebrewCaskCatalog indexed = tandrel::HomebrewCaskCatalog::index(*document, 15);
        bundles = indexed.bundleOwnerCount();
        benchmark::DoNotOptimize(indexed);
    }
    reportPeak(state, baseline);
    state.counters["bundle_ids"] = static_cast<double>(bundles);
}
BENCHMARK(BM_IndexCatalogue)->Unit(benchmark::kMillisecond);

// The launch path: reading the index back from its cache file, piece by piece as the file is read.
void BM_LoadCacheFile(benchmark::State& state) {
    const std::string cache =
        tandrel::HomebrewCaskCatalog::index(json::parse(catalogue()), 15).cacheJson().dump();
    const std::size_t baseline = tandrel::bench::startPeak();
    for (auto _ : state) {
        std::size_t at = 0;
        const auto read = [&](char* buffer, std::size_t capacity) -> std::optional<std::size_t> {
            const std::size_t count = std::min(capacity, cache.size() - at);
            std::memcpy(buffer, cache.data() + at, count);
            at += count;
            return count;
        };
        auto restored = tandrel::HomebrewCaskCatalog::fromCachePieces(read, cache.size(), 64 * 1024 * 1024);
        benchmark::DoNotOptimize(restored);
    }
    reportPeak(state, baseline);
    state.counters["cache_MiB"] = static_cast<double>(cache.size()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_LoadCacheFile)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return tandrel::bench::runWithRatios(
        argc, argv,
        {{"BM_IndexCatalogue", "BM_BareParse", "", std::nullopt, 2.0},
         {"BM_IndexCatalogue", "BM_BareParse", "peak_MiB", std::nullopt, 2.0},
         {"BM_LoadCacheFile", "BM_BareParse", "", std::nullopt, 0},
         {"BM_LoadCacheFile", "BM_LoadCacheFile", "peak_MiB", "cache_MiB", 0}});
}
