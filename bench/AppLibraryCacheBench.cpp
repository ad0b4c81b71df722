// Update-information cache: a save encodes each record once and writes the envelope around the
// payload's bytes; a load parses, decodes and encodes the payload once more to check the digest,
// the tag and every record fingerprint. Measured for libraries of 200, 2,000 and 5,000 records,
// and for 5,000 beside the bare nlohmann dump (written the same way) and parse of the same file,
// in time and in peak heap above the starting level. And the warm start's two reads over damaged
// files of 4 MiB -- an installation file of zeros ("[0,0,...]") and an update-information file of
// the same entries without a tag --, decoded side by side as the launch decodes them: the peak
// heap as a multiple of the file size ("peak_per_file_byte"; the file's own bytes count once).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "BenchRatios.h"
#include "base/Files.h"
#include "base/Json.h"
#include "base/WorkerPool.h"
#include "library/AppLibraryCache.h"
#include "model/BundleReadMemo.h"

// Heap accounting for the peak-memory figures: every allocation carries its size in front.
namespace heap {
// Sum of the sizes callers asked for in blocks still held. The headers are left out, so the
// figures show what the measured code requested, not what malloc spent on it.
std::atomic<std::size_t> current{0};
std::atomic<std::size_t> peak{0};
// The header is a whole alignment step rather than just sizeof(size_t). malloc's result is aligned
// for max_align_t, and stepping by that same alignment keeps the pointer handed out aligned too.
// With an alignment of 16, a request for 100 bytes takes 116 from malloc and returns the address
// 16 bytes in.
constexpr std::size_t kHeader = alignof(std::max_align_t);

// Pairs with release(): the size written at the block's start is what release() later subtracts. A
// request for 0 bytes still gets a block of its own, since the header alone makes the malloc size
// nonzero.
void* allocate(std::size_t size) {
    void* block = std::malloc(size + kHeader);
    if (!block) throw std::bad_alloc();
    *static_cast<std::size_t*>(block) = size;
    // The atomic += returns the new total, so each thread compares the level its own allocation
    // reached, even when pool threads allocate at the same moment.
    const std::size_t now = current += size;
    std::size_t seen = peak.load();
    // Raises the peak without ever lowering it. A failed exchange reloads seen: with now at 120
    // and seen at 100, if another thread stores 150 first, seen becomes 150 and the loop ends with
    // 150 kept.
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    return static_cast<char*>(block) + kHeader;
}

void release(void* pointer) {
    if (!pointer) return;
    // Only pointers from allocate() may come here, because the size is read from the bytes just in
    // front of them.
    void* block = static_cast<char*>(pointer) - kHeader;
    // The size has to be read before free, as the header is part of the block being given back.
    current -= *static_cast<std::size_t*>(block);
    std::free(block);
}

// Starts a measurement: the peak restarts from the current level.
std::size_t startPeak() {
    // Read once, so that the new peak and the returned level are the same number. The peak only
    // rises from there, so a caller's peak minus start is never below zero, and is 0 for work that
    // allocates nothing.
    const std::size_t level = current.load();
    peak = level;
    return level;
}
}  // namespace heap

// The single, array and sized forms must all go through the same pair: a block with a header
// passed to plain free, or one without a header passed to release(), would corrupt the heap.
// Direct malloc calls and the over-aligned forms of new do not come through here and are not
// counted.
void* operator new(std::size_t size) { return heap::allocate(size); }
void* operator new[](std::size_t size) { return heap::allocate(size); }
void operator delete(void* pointer) noexcept { heap::release(pointer); }
void operator delete[](void* pointer) noexcept { heap::release(pointer); }
// The size argument is not needed, as the header already holds the requested size.
void operator delete(void* pointer, std::size_t) noexcept { heap::release(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { heap::release(pointer); }

namespace {

using namespace tandrel;

// Builds count records that differ in identifier, versions, path and URLs, so no two are the same.
// Record 3 is com.example.app3 at 1.0.3 with 2.0.3 as its latest version.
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
        // Ties the update to the installation made just above, before both go into one record.
        info.appInstallationId = installation.id;
        info.latestVersion = "2.0." + std::to_string(i);
        // A fixed 600 bytes of text per record keeps the file size growing evenly with the count.
        info.releaseNotes = std::string(600, 'n');
        info.downloadURL = Url::parse("https://example.com/downloads/" + identifier + ".zip");
        info.homepageURL = Url::parse("https://example.com/" + identifier);
        // The half second makes each date a number with a fraction, so encoding and parsing handle
        // real floating-point digits: record 3 gets 1714546803.5.
        info.publishedDate = 1714546800.5 + i;
        info.providerIdentifier = "sparkle";
        info.actionPayload = {{"sparkleEdSignature", std::string(88, 'A')}, {"sparkleFileLength", "12345678"},
                              {"archCompatible", "true"}};
        records.push_back(CachedUpdateInfoRecord::make(info, installation));
    }
    return records;
}

// Owns a new temporary directory for one benchmark run and deletes it with its contents at the
// end. Each benchmark declares it before the cache, so the cache is destroyed first, while its
// directory still exists.
struct BenchFolder {
    std::filesystem::path path;
    BenchFolder() {
        // mkdtemp overwrites the six X characters in place, so it needs a writable string of our
        // own, not a literal.
        std::string pattern = (std::filesystem::temp_directory_path() / "tandrel-bench-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~BenchFolder() {
        // The error_code overload keeps a failed cleanup from throwing out of the destructor,
        // which would end the program.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

// The key is a fixed string of 32 characters, so a load is given the same key the save before it
// used.
AppLibraryCache makeCache(const BenchFolder& folder) {
    AppLibraryCacheOptions options;
    options.baseDirectory = folder.path;
    options.authenticationKeyProvider = [] { return std::optional<std::string>(std::string(32, 'k')); };
    return AppLibraryCache(std::move(options));
}

// Fixed instead of read from the machine, so every save and load gets the same context wherever
// the benchmark runs. The hand-written file in BM_WarmStartOverDamagedCaches names the same
// architecture.
ArchitectureContext host() {
    ArchitectureContext context;
    context.hostArch = CPUArchitecture::arm64;
    return context;
}

void BM_SaveUpdateInfo(benchmark::State& state) {
    BenchFolder folder;
    AppLibraryCache cache = makeCache(folder);
    const auto records = makeRecords(static_cast<int>(state.range(0)));
    // The records are built once before the loop, so their construction is not timed.
    for (auto _ : state) cache.saveUpdateInfo(records, host());
    // Counts records, not saves, so the rate printed is records per second and can be compared
    // across the sizes.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SaveUpdateInfo)->Arg(200)->Arg(2000)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_LoadUpdateInfo(benchmark::State& state) {
    BenchFolder folder;
    AppLibraryCache cache = makeCache(folder);
    // One untimed save provides the file that every iteration then reads.
    cache.saveUpdateInfo(makeRecords(static_cast<int>(state.range(0))), host());
    const auto file = *cache.fileURL(cache.options().updateInfoCacheFilename);
    const double bytes = static_cast<double>(std::filesystem::file_size(file));
    for (auto _ : state) {
        auto snapshot = cache.loadUpdateInfoSnapshot(host());
        // A refused file could return early and look like a very fast load, so a missing snapshot
        // marks the run as failed instead of reporting its time.
        if (!snapshot) state.SkipWithError("the cache did not load");
        benchmark::DoNotOptimize(snapshot);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.counters["file_bytes"] = bytes;
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_LoadUpdateInfo)->Arg(200)->Arg(2000)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Peak heap above the starting level over the iterations, as a counter.
template <class Work>
void measure(benchmark::State& state, Work&& work) {
    // The highest single iteration, not an average: one iteration that needs more memory decides
    // the figure.
    std::size_t peak = 0;
    for (auto _ : state) {
        // Taken anew for each iteration, so whatever the benchmark already holds (records, a
        // parsed document) is below the start and not charged to the work.
        const std::size_t start = heap::startPeak();
        work();
        peak = std::max(peak, heap::peak.load() - start);
    }
    // main() looks this counter up by name for its peak ratios, so the two spellings must match.
    state.counters["peak_bytes"] = static_cast<double>(peak);
    // Reads the first argument, so a benchmark that uses measure() has to be registered with Arg.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_SaveUpdateInfoMeasured(benchmark::State& state) {
    BenchFolder folder;
    AppLibraryCache cache = makeCache(folder);
    const auto records = makeRecords(static_cast<int>(state.range(0)));
    measure(state, [&] { cache.saveUpdateInfo(records, host()); });
}

void BM_LoadUpdateInfoMeasured(benchmark::State& state) {
    BenchFolder folder;
    AppLibraryCache cache = makeCache(folder);
    cache.saveUpdateInfo(makeRecords(static_cast<int>(state.range(0))), host());
    measure(state, [&] {
        // The snapshot is a local of the work, so it is freed before the next iteration takes its
        // start level.
        auto snapshot = cache.loadUpdateInfoSnapshot(host());
        if (!snapshot) state.SkipWithError("the cache did not load");
        benchmark::DoNotOptimize(snapshot);
    });
}

// The baselines: the same file dumped from its parsed form and written the same way (atomically,
// 0600), and read and parsed.
void BM_BareDump(benchmark::State& state) {
    BenchFolder folder;
    AppLibraryCache cache = makeCache(folder);
    cache.saveUpdateInfo(makeRecords(static_cast<int>(state.range(0))), host());
    const auto file = *cache.fileURL(cache.options().updateInfoCacheFilename);
    // Parsed outside the measurement, so only the dump and the write are charged. The document
    // owns its strings, and the bytes read can go at the end of this statement.
    const nlohmann::json document = nlohmann::json::parse(*guardedRead(file, {}));
    measure(state, [&] {
        const std::string bytes = document.dump();
        if (!atomicWrite(file, bytes, 0600)) state.SkipWithError("the write failed");
    });
}

void BM_BareParse(benchmark::State& state) {
    BenchFolder folder;
    AppLibraryCache cache = makeCache(folder);
    cache.saveUpdateInfo(makeRecords(static_cast<int>(state.range(0))), host());
    const auto file = *cache.fileURL(cache.options().updateInfoCacheFilename);
    measure(state, [&] {
        // The file's bytes stay alive until the lambda ends, so the peak holds the text and the
        // parsed tree together.
        auto bytes = guardedRead(file, {});
        if (!bytes) state.SkipWithError("the read failed");
        auto document = nlohmann::json::parse(*bytes);
        benchmark::DoNotOptimize(document);
    });
}

// Installations as a scan leaves them: with their identity and the read memo of their bundle.
std::vector<AppInstallation> makeInstallations(int count) {
    std::vector<AppInstallation> installations;
    installations.reserve(count);
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        const std::string identifier = "com.example.app" + n;
        const std::filesystem::path location = "/home/someone/Applications/Example App " + n + ".app";
        InstalledAppIdentity identity;
        identity.bundlePath = location;
        identity.bundleIdentifier = identifier;
        // The version repeats every 50 entries while the build keeps rising: entry 73 is 1.23.0
        // with build 1073.
        identity.versionInfo = VersionInfo("1." + std::to_string(i % 50) + ".0", std::to_string(1000 + i));
        identity.detectedBinaryArchitectures = BinarySlices{true, i % 2 == 0};
        identity.productFamily = "example app " + n;
        AppInstallation installation = AppInstallation::make(
            std::nullopt, "Example App " + n, identifier, "1." + std::to_string(i % 50) + ".0",
            std::to_string(1000 + i), location, identity, std::string("ABCDE12345"), std::string("sparkle"),
            HomebrewStatus::unknown(), 1.7e9 + i, std::nullopt);
        BundleReadMemo memo;
        // The stamp varies with i, so the entries do not all carry the same numbers.
        const FileStamp stamp{2049, 1000000u + i, 4096, 1700000000 + i, 123456789, 1700000000 + i, 987654321};
        memo.stamps = BundleFileStamps{stamp, stamp};
        memo.bundleIdentifier = identifier;
        // Copied from the installation so that the memo agrees with the entry it belongs to.
        memo.version = installation.currentVersion;
        memo.build = installation.buildNumber;
        memo.sparklePublicKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
        memo.executable = stamp;
        installation.readMemo.memo = memo;
        installations.push_back(std::move(installation));
    }
    return installations;
}

void BM_LoadInstallations(benchmark::State& state) {
    BenchFolder folder;
    AppLibraryCache cache = makeCache(folder);
    cache.saveInstallations(makeInstallations(static_cast<int>(state.range(0))));
    const auto file = *cache.fileURL(cache.options().installationCacheFilename);
    const double bytes = static_cast<double>(std::filesystem::file_size(file));
    measure(state, [&] {
        auto installations = cache.loadInstallations();
        // The load returns a list and no failure flag, so the count shows whether it worked: an
        // empty or shortened list fails the run.
        if (installations.size() != static_cast<std::size_t>(state.range(0))) state.SkipWithError("the cache did not load");
        benchmark::DoNotOptimize(installations);
    });
    state.counters["file_bytes"] = bytes;
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_LoadInstallations)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_SaveInstallations(benchmark::State& state) {
    BenchFolder folder;
    AppLibraryCache cache = makeCache(folder);
    const auto installations = makeInstallations(static_cast<int>(state.range(0)));
    measure(state, [&] { cache.saveInstallations(installations); });
}
BENCHMARK(BM_SaveInstallations)->Arg(5000)->Unit(benchmark::kMillisecond);

// A file of `bytes` (about) holding an array of zeros, inside `opening` and `closing`.
std::string zerosFile(std::size_t bytes, const std::string& opening = "", const std::string& closing = "") {
    // The 3 in the loop's test is two characters for the next ",0" and one for the final bracket.
    // For 10 bytes and no wrapping, the text grows to "[0,0,0,0" (8), stops because 11 is over 10,
    // and ends at 9 bytes. At least one zero is written, even when opening and closing alone
    // exceed the size.
    std::string text = opening + "[0";
    while (text.size() + 3 + closing.size() <= bytes) text += ",0";
    return text + "]" + closing;
}

void BM_WarmStartOverDamagedCaches(benchmark::State& state) {
    BenchFolder folder;
    AppLibraryCache cache = makeCache(folder);
    WorkerPool pool(4);
    const auto fileBytes = static_cast<std::size_t>(state.range(0));
    // Both texts are built before the loop and stay alive, so they are part of the start level and
    // not of the peak.
    const std::string installations = zerosFile(fileBytes);
    const std::string updateInfo =
        zerosFile(fileBytes, "{\"payload\":{\"createdAt\":0,\"entries\":",
                  ",\"expiresAt\":0,\"hostArchitecture\":\"arm64\",\"schemaVersion\":1}}");
    const auto& options = cache.options();
    std::size_t peak = 0;
    for (auto _ : state) {
        // Writing the files is kept out of the time here, and out of the peak by taking the start
        // level only afterwards.
        state.PauseTiming();
        // Set aside by the last round: written again.
        if (!atomicWrite(folder.path / options.installationCacheFilename, installations, 0600) ||
            !atomicWrite(folder.path / options.updateInfoCacheFilename, updateInfo, 0600))
            state.SkipWithError("the cache files cannot be written");
        state.ResumeTiming();
        const std::size_t start = heap::startPeak();
        // The two loads are called in turn, and the first result is a temporary that is gone
        // before the second call begins.
        benchmark::DoNotOptimize(cache.loadInstallations(&pool));
        benchmark::DoNotOptimize(cache.loadUpdateInfoSnapshot(host(), &pool));
        peak = std::max(peak, heap::peak.load() - start);
    }
    state.counters["file_bytes"] = static_cast<double>(fileBytes);
    state.counters["peak_bytes"] = static_cast<double>(peak);
    state.counters["peak_per_file_byte"] = static_cast<double>(peak) / static_cast<double>(fileBytes);
}

BENCHMARK(BM_SaveUpdateInfoMeasured)->Arg(5000)->Unit(benchmark::kMillisecond);
// 4 << 20 is 4,194,304 bytes. The iteration count is fixed at three, so the library does not
// repeat the file writing to fill its usual minimum time.
BENCHMARK(BM_WarmStartOverDamagedCaches)->Arg(4 << 20)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BareDump)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadUpdateInfoMeasured)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareParse)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // The names are the registered function plus its Arg, so changing a 5000 above means changing
    // it here as well. The Measured variants are used because they go through measure() and so
    // have the peak_bytes counter.
    return tandrel::bench::runWithRatios(argc, argv,
                                         {{"BM_SaveUpdateInfoMeasured/5000", "BM_BareDump/5000", ""},
                                          {"BM_SaveUpdateInfoMeasured/5000", "BM_BareDump/5000", "peak_bytes"},
                                          {"BM_LoadUpdateInfoMeasured/5000", "BM_BareParse/5000", ""},
                                          {"BM_LoadUpdateInfoMeasured/5000", "BM_BareParse/5000", "peak_bytes"}});
}
