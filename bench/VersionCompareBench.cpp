// Version comparison over dotted versions beside a plain split-and-compare of the same pairs,
// and the full reading that texts outside the common form take.

#include <benchmark/benchmark.h>

#include <charconv>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "BenchRatios.h"
#include "model/VersionComparator.h"

namespace {

using namespace tandrel;

const std::vector<std::pair<std::string, std::string>>& pairs() {
    static const auto generated = [] {
        std::mt19937 random(7);
        std::uniform_int_distribution<int> component(0, 40);
        std::uniform_int_distribution<int> count(1, 4);
        auto version = [&] {
            std::string text = std::to_string(component(random));
            for (int i = count(random); i > 1; --i) text += "." + std::to_string(component(random));
            return text;
        };
        std::vector<std::pair<std::string, std::string>> list;
        for (int i = 0; i < 1000; ++i) list.emplace_back(version(), version());
        return list;
    }();
    return generated;
}

// The baseline: split at dots into numbers, compare with missing components as zero.
std::vector<long> splitNumbers(std::string_view text) {
    std::vector<long> numbers;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto dot = text.find('.', start);
        if (dot == std::string_view::npos) dot = text.size();
        long value = 0;
        std::from_chars(text.data() + start, text.data() + dot, value);
        numbers.push_back(value);
        start = dot + 1;
    }
    return numbers;
}

int plainCompare(std::string_view a, std::string_view b) {
    const auto left = splitNumbers(a);
    const auto right = splitNumbers(b);
    for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
        const long x = i < left.size() ? left[i] : 0;
        const long y = i < right.size() ? right[i] : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

template <int (*Compare)(std::string_view, std::string_view)>
void run(benchmark::State& state) {
    const auto& list = pairs();
    for (auto _ : state) {
        int sum = 0;
        for (const auto& [a, b] : list) sum += Compare(a, b);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(list.size()));
}

void BM_PlainSplitCompare(benchmark::State& state) { run<plainCompare>(state); }
void BM_VersionCompare(benchmark::State& state) { run<VersionComparator::compare>(state); }
void BM_VersionCompareGeneral(benchmark::State& state) { run<VersionComparator::compareGeneral>(state); }
BENCHMARK(BM_PlainSplitCompare);
BENCHMARK(BM_VersionCompare);
BENCHMARK(BM_VersionCompareGeneral);

}  // namespace

int main(int argc, char** argv) {
    return tandrel::bench::runWithRatios(argc, argv,
                                         {{"BM_VersionCompare", "BM_PlainSplitCompare", ""},
                                          {"BM_VersionCompareGeneral", "BM_PlainSplitCompare", ""}});
}
