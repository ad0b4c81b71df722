// Version comparison over the texts the program meets (installed versions beside feed and cask
// versions: betas with and without a hyphen, builds in brackets, "v" and "Version " prefixes, cask
// versions with a build after a comma, dates), beside a plain comparison of the same pairs that
// reads the runs of digits of both texts in place, allocating nothing. Goal: `compare` at most 2x
// the plain comparison. The full reading that texts outside ASCII take is measured as well.

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "BenchRatios.h"
#include "model/VersionComparator.h"

namespace {

using namespace tandrel;

// One version of an application in the shapes its sources write, picked by `shape`.
std::string versionText(int shape, int major, int minor, int patch, int build) {
    const std::string dotted = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    switch (shape) {
        case 0: return dotted;
        case 1: return std::to_string(major) + "." + std::to_string(minor);
        case 2: return dotted + "-beta." + std::to_string(build % 9 + 1);
        case 3: return dotted + "-rc" + std::to_string(build % 3 + 1);
        case 4: return std::to_string(major) + "." + std::to_string(minor) + "b" + std::to_string(build % 9 + 1);
        case 5: return dotted + " (" + std::to_string(build) + ")";
        case 6: return "Version " + dotted + " (Build " + std::to_string(build) + ")";
        case 7: return "v" + dotted;
        case 8: return "v" + dotted + "-alpha.2";
        case 9: return dotted + "," + std::to_string(build);
        case 10: return "20" + std::to_string(20 + major % 6) + "." + std::to_string(minor % 12 + 1) + "." +
                        std::to_string(patch % 28 + 1);
        case 11: return std::to_string(major) + "." + std::to_string(minor) + " beta " + std::to_string(build % 5 + 1);
        default: return dotted + "-" + std::to_string(build);
    }
}

const std::vector<std::pair<std::string, std::string>>& pairs() {
    static const auto generated = [] {
        std::mt19937 random(7);
        std::uniform_int_distribution<int> shape(0, 12);
        std::uniform_int_distribution<int> number(0, 30);
        std::uniform_int_distribution<int> build(100, 99999);
        std::vector<std::pair<std::string, std::string>> list;
        for (int i = 0; i < 1000; ++i) {
            // An installed version and a candidate near it, often in another shape.
            const int major = number(random), minor = number(random), patch = number(random);
            const int installedShape = shape(random);
            const int candidateShape = i % 3 == 0 ? installedShape : shape(random);
            list.emplace_back(versionText(installedShape, major, minor, patch, build(random)),
                              versionText(candidateShape, major, minor + i % 2, patch, build(random)));
        }
        return list;
    }();
    return generated;
}

// The baseline: the runs of ASCII digits of both texts read in place as numbers and compared in
// order, a missing run counting as zero. No allocation, no decoding.
bool nextNumber(std::string_view text, std::size_t& at, long& value) {
    while (at < text.size() && (text[at] < '0' || text[at] > '9')) ++at;
    if (at == text.size()) return false;
    value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') value = value * 10 + (text[at++] - '0');
    return true;
}

int plainCompare(std::string_view a, std::string_view b) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (true) {
        long x = 0;
        long y = 0;
        const bool left = nextNumber(a, i, x);
        const bool right = nextNumber(b, j, y);
        if (!left && !right) return 0;
        if (x != y) return x < y ? -1 : 1;
    }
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

// The comparison as it was made before the one-pass path: both ASCII readings first, then their
// bases and labels.
int twoReadingsCompare(std::string_view a, std::string_view b) {
    if (const auto order = VersionComparator::compareAsciiForms(a, b)) return *order;
    return VersionComparator::compareGeneral(a, b);
}

void BM_PlainCompare(benchmark::State& state) { run<plainCompare>(state); }
void BM_TwoReadingsCompare(benchmark::State& state) { run<twoReadingsCompare>(state); }
void BM_VersionCompare(benchmark::State& state) { run<VersionComparator::compare>(state); }
void BM_VersionCompareGeneral(benchmark::State& state) { run<VersionComparator::compareGeneral>(state); }
BENCHMARK(BM_PlainCompare);
BENCHMARK(BM_VersionCompare);
BENCHMARK(BM_TwoReadingsCompare);
BENCHMARK(BM_VersionCompareGeneral);

}  // namespace

int main(int argc, char** argv) {
    return tandrel::bench::runWithRatios(argc, argv,
                                         {{"BM_VersionCompare", "BM_PlainCompare", "", std::nullopt, 2.0},
                                          {"BM_TwoReadingsCompare", "BM_PlainCompare", ""},
                                          {"BM_VersionCompareGeneral", "BM_PlainCompare", ""}});
}
