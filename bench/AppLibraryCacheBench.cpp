// Update-information cache: every save and load re-encodes and hashes each record and the whole
// payload (canonical JSON, SHA-256, HMAC). Measured for libraries of 200 and 2,000 records.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "library/AppLibraryCache.h"

namespace {

using namespace tandrel;

std::vector<CachedUpdateInfoRecord> makeRecords(int count) {
    std::vector<CachedUpdateInfoRecord> records;
    records.reserve(count);
    for (int i = 0; i < count; ++i) {
        const std::string identifier = "com.example.app" + std::to_string(i);
        AppInstallation installation = AppInstallation::make(
            std::nullopt, "App " + std::to_string(i), identifier, "1.0." + std::to_string(i), std::string("100"),
            "/Applications/App " + std::to_string(i) + ".app", std::nullopt, std::nullopt, std::string("sparkle"),
            HomebrewStatus::unknown(), 1.7e9, std::nullopt);
        AppUpdateInfo info;
        info.id = Uuid::random();
        info.appInstallationId = installation.id;
        info.latestVersion = "2.0." + std::to_string(i);
        info.releaseNotes = std::string(600, 'n');
        info.downloadURL = Url::parse("https://example.com/downloads/" + identifier + ".zip");
        info.homepageURL = Url::parse("https://example.com/" + identifier);
        info.publishedDate = 1714546800.5 + i;
        info.providerIdentifier = "sparkle";
        info.actionPayload = {{"sparkleEdSignature", std::string(88, 'A')}, {"sparkleFileLength", "12345678"},
                              {"archCompatible", "true"}};
        records.push_back(CachedUpdateInfoRecord::make(info, installation));
    }
    return records;
}

struct BenchFolder {
    std::filesystem::path path;
    BenchFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tandrel-bench-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~BenchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

AppLibraryCache makeCache(const BenchFolder& folder) {
    AppLibraryCacheOptions options;
    options.baseDirectory = folder.path;
    options.authenticationKeyProvider = [] { return std::optional<std::string>(std::string(32, 'k')); };
    return AppLibraryCache(std::move(options));
}

ArchitectureContext host() {
    ArchitectureContext context;
    context.hostArch = CPUArchitecture::arm64;
    return context;
}

void BM_SaveUpdateInfo(benchmark::State& state) {
    BenchFolder folder;
    AppLibraryCache cache = makeCache(folder);
    const auto records = makeRecords(static_cast<int>(state.range(0)));
    for (auto _ : state) cache.saveUpdateInfo(records, host());
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SaveUpdateInfo)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond);

void BM_LoadUpdateInfo(benchmark::State& state) {
    BenchFolder folder;
    AppLibraryCache cache = makeCache(folder);
    cache.saveUpdateInfo(makeRecords(static_cast<int>(state.range(0))), host());
    for (auto _ : state) {
        auto snapshot = cache.loadUpdateInfoSnapshot(host());
        if (!snapshot) state.SkipWithError("the cache did not load");
        benchmark::DoNotOptimize(snapshot);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LoadUpdateInfo)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace
