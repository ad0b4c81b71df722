#include "library/AppIconCache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "support/BundleBuilder.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits (in real time, generously) until the predicate holds; for conditions other threads make true.
template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

AppIconImage imageNamed(const std::string& text) { return std::make_shared<const IcnsImage>(IcnsImage{text, 256, 256}); }

TEST(IcnsReader, PicksThePngClosestAboveTheTargetSize) {
    const std::string png128 = test::makePng(128, 128);
    const std::string png256 = test::makePng(256, 256);
    const std::string png512 = test::makePng(512, 512);
    const std::string jpeg2000("\0\0\0\x0cjP  \r\n\x87\n", 12);
    // A small PNG whose header declares 40,000 pixels square: decoding it would ask for 6.4 GB.
    std::string declaredHuge = test::makePng(16, 16);
    for (const std::size_t at : {16, 20}) declaredHuge.replace(at, 4, std::string("\0\0\x9c\x40", 4));

    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> chunks;
        std::optional<int> expectedWidth;
    };
    const Case cases[] = {
        {"exact size wins over larger", {{"ic09", png512}, {"ic08", png256}, {"ic07", png128}}, 256},
        {"smallest above target", {{"ic07", png128}, {"ic14", test::makePng(384, 384)}, {"ic13", test::makePng(300, 300)}}, 300},
        {"largest when all are small", {{"icp4", test::makePng(16, 16)}, {"ic07", png128}}, 128},
        {"non-PNG chunks passed over", {{"TOC ", std::string(8, '\0')}, {"ic08", jpeg2000}, {"ic07", png128}}, 128},
        {"no PNG at all", {{"ic08", jpeg2000}}, std::nullopt},
        {"an image larger than an icon can be passed over", {{"ic10", declaredHuge}, {"ic07", png128}}, 128},
        {"the largest icon taken", {{"ic10", test::makePng(1024, 1024)}}, 1024},
        {"no chunks", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto image = bestPngFromIcns(test::makeIcns(c.chunks));
        ASSERT_EQ(image.has_value(), c.expectedWidth.has_value()) << c.name;
        if (image) {
            EXPECT_EQ(image->pixelWidth, *c.expectedWidth) << c.name;
            EXPECT_TRUE(image->png.starts_with("\x89PNG")) << c.name;
        }
    }
}

TEST(IcnsReader, RefusesDamagedFilesWithoutReadingPastTheEnd) {
    const std::string good = test::makeIcns({{"ic08", test::makePng(256, 256)}});
    EXPECT_FALSE(bestPngFromIcns(""));
    EXPECT_FALSE(bestPngFromIcns("icn"));
    EXPECT_FALSE(bestPngFromIcns("\x89PNG\r\n\x1a\n" + good.substr(8)));  // wrong magic
    EXPECT_FALSE(bestPngFromIcns(good.substr(0, good.size() - 10)));      // chunk runs past the end

    std::string hugeChunk = good;
    hugeChunk[12] = '\x7f';  // chunk length far beyond the file
    EXPECT_FALSE(bestPngFromIcns(hugeChunk));

    std::string zeroLength = good;
    zeroLength.replace(12, 4, std::string(4, '\0'));  // a zero length would loop forever
    EXPECT_FALSE(bestPngFromIcns(zeroLength));
}

TEST(IcnsReader, FindsTheIconFileNamedByTheBundle) {
    test::TempDir dir;
    const std::string icns = test::makeIcns({{"ic08", test::makePng(256, 256)}});

    const auto byFile = test::BundleBuilder(dir.path()).name("ByFile").extra("CFBundleIconFile", "AppIcon")
                            .file("Contents/Resources/AppIcon.icns", icns).write();
    const auto withExtension = test::BundleBuilder(dir.path()).name("WithExtension")
                                   .extra("CFBundleIconFile", "Logo.icns").file("Contents/Resources/Logo.icns", icns).write();
    const auto byName = test::BundleBuilder(dir.path()).name("ByName").extra("CFBundleIconName", "Named")
                            .file("Contents/Resources/Named.icns", icns).write();
    const auto fileMissingNameThere = test::BundleBuilder(dir.path()).name("Fallback")
                                          .extra("CFBundleIconFile", "Gone").extra("CFBundleIconName", "Named")
                                          .file("Contents/Resources/Named.icns", icns).write();
    dir.write("Outside.icns", icns);
    const auto escaping = test::BundleBuilder(dir.path()).name("Escaping")
                              .extra("CFBundleIconFile", "../../../Outside.icns").write();
    const auto noIcon = test::BundleBuilder(dir.path()).name("NoIcon").write();
    const auto damaged = test::BundleBuilder(dir.path()).name("Damaged").extra("CFBundleIconFile", "AppIcon")
                             .file("Contents/Resources/AppIcon.icns", "not an icon").write();

    EXPECT_EQ(bundleIconFile(byFile), byFile / "Contents/Resources/AppIcon.icns");
    EXPECT_EQ(bundleIconFile(withExtension), withExtension / "Contents/Resources/Logo.icns");
    EXPECT_EQ(bundleIconFile(byName), byName / "Contents/Resources/Named.icns");
    EXPECT_EQ(bundleIconFile(fileMissingNameThere), fileMissingNameThere / "Contents/Resources/Named.icns");
    EXPECT_FALSE(bundleIconFile(escaping));
    EXPECT_FALSE(bundleIconFile(dir.path() / "Missing.app"));

    ASSERT_TRUE(readBundleIcon(byFile));
    EXPECT_EQ(readBundleIcon(byFile)->pixelWidth, 256);
    // No readable icon is an answer, not an error.
    EXPECT_EQ(AppIconCache::loadFromBundle(noIcon), nullptr);
    EXPECT_EQ(AppIconCache::loadFromBundle(damaged), nullptr);
}

TEST(AppIconMemoryCache, NeverHoldsMoreThanItsLimits) {
    AppIconMemoryCache cache;  // the default: 2,000 entries
    for (int i = 0; i <= 2000; ++i) cache.store("/Applications/App" + std::to_string(i) + ".app", imageNamed("x"));
    EXPECT_EQ(cache.count(), 2000u);
    EXPECT_FALSE(cache.lookup("/Applications/App0.app"));  // the least recently used left
    EXPECT_TRUE(cache.lookup("/Applications/App2000.app"));

    // A byte budget evicts too, least recently used first; "no icon" entries cost nothing.
    AppIconMemoryCache small(10, 10);
    small.store("/a", imageNamed("aaaa"));
    small.store("/b", imageNamed("bbbb"));
    small.store("/none", nullptr);
    ASSERT_TRUE(small.lookup("/a"));  // now more recent than /b
    small.store("/c", imageNamed("cccc"));
    EXPECT_FALSE(small.lookup("/b"));
    EXPECT_TRUE(small.lookup("/a"));
    EXPECT_LE(small.bytes(), 10u);
    const auto none = small.lookup("/none");
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(*none, nullptr);
}

TEST(AppIconCache, SimultaneousRequestsForOnePathLoadOnce) {
    std::atomic<int> loads{0};
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    AppIconCache cache([&](const fs::path&) {
        ++loads;
        std::unique_lock lock(mutex);
        released.wait_for(lock, 10s, [&] { return release; });
        return imageNamed("icon");
    });
    const fs::path bundle = "/Applications/Foo.app";

    AppIconImage first, second;
    std::jthread a([&] { first = cache.icon(bundle); });
    ASSERT_TRUE(eventually([&] { return loads.load() == 1; }));
    std::jthread b([&] { second = cache.icon(bundle); });
    ASSERT_TRUE(eventually([&] { return cache.waitingRequests(bundle) == 1; }));
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    released.notify_all();
    a.join();
    b.join();

    EXPECT_EQ(loads.load(), 1);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);  // the same image
    EXPECT_EQ(cache.loadsInFlight(), 0u);
    // From now on the memory cache answers.
    EXPECT_EQ(cache.icon(bundle), first);
    EXPECT_EQ(loads.load(), 1);
}

// The cache answers for the bundle as it is on disk: an update that swaps in a new bundle or
// rewrites it in place shows the new icon, and a rollback that puts the earlier bundle back shows
// the earlier icon again, never the newer one.
TEST(AppIconCache, AnUpdateOrARollbackOfTheBundleShowsItsOwnIcon) {
    test::TempDir dir;
    int loads = 0;
    AppIconCache cache([&](const fs::path& bundle) {
        ++loads;
        return imageNamed(test::readFile(bundle / "Contents/Resources/icon"));
    });
    const auto makeBundle = [&](const std::string& folder, const std::string& version) {
        dir.write(folder + "/Contents/Info.plist", "<plist>" + version + "</plist>");
        dir.write(folder + "/Contents/Resources/icon", "icon " + version);
        // Installed a while ago, as bundles are.
        const auto past = fs::file_time_type::clock::now() - 24h;
        for (const char* part : {"", "/Contents", "/Contents/Info.plist"}) fs::last_write_time(dir / (folder + part), past);
        return dir / folder;
    };
    const fs::path app = makeBundle("Applications/Notable.app", "1.0");
    ASSERT_EQ(cache.icon(app)->png, "icon 1.0");
    ASSERT_EQ(cache.icon(app)->png, "icon 1.0");
    EXPECT_EQ(loads, 1);

    // An update: the old bundle moves aside as the backup, the new one takes its path.
    const fs::path staged = makeBundle("staging/Notable.app", "2.0");
    const fs::path backup = dir / "backup/Notable.app";
    fs::create_directories(backup.parent_path());
    fs::rename(app, backup);
    fs::rename(staged, app);
    EXPECT_EQ(cache.icon(app)->png, "icon 2.0");

    // A rollback puts the earlier bundle back at the path.
    fs::rename(app, dir / "staging/Notable.app");
    fs::rename(backup, app);
    EXPECT_EQ(cache.icon(app)->png, "icon 1.0");

    // An update that rewrites the bundle in place.
    fs::remove(app / "Contents/Info.plist");
    dir.write("Applications/Notable.app/Contents/Info.plist", "<plist>3.0</plist>");
    dir.write("Applications/Notable.app/Contents/Resources/icon", "icon 3.0");
    EXPECT_EQ(cache.icon(app)->png, "icon 3.0");
    EXPECT_EQ(cache.icon(app)->png, "icon 3.0");
    EXPECT_EQ(loads, 3);  // the rollback found the earlier bundle's icon in the cache
}

TEST(AppIconCache, NoIconIsCachedLikeAnyOtherAnswer) {
    int loads = 0;
    AppIconCache cache([&](const fs::path&) -> AppIconImage {
        ++loads;
        throw std::runtime_error("unreadable");  // counts as no icon
    });
    EXPECT_EQ(cache.icon("/Applications/Bare.app"), nullptr);
    EXPECT_EQ(cache.icon("/Applications/Bare.app"), nullptr);
    EXPECT_EQ(loads, 1);
}

// Records, for every load, how many loads had finished when it started. Each load waits until
// the loads of its own batch have all started, so a sliding window would show.
class BatchRecorder {
public:
    BatchRecorder(std::size_t batch, std::size_t total) : batch_(batch), total_(total) {}

    AppIconImage load(const fs::path& bundle) {
        std::unique_lock lock(mutex_);
        finishedAtStart_.push_back(finished_);
        loaded_.insert(bundle.string());
        const std::size_t batchEnd = std::min(total_, (started_ / batch_ + 1) * batch_);
        ++started_;
        changed_.notify_all();
        changed_.wait_for(lock, 10s, [&] { return started_ >= batchEnd; });
        ++finished_;
        changed_.notify_all();
        return imageNamed(bundle.string());
    }

    std::vector<std::size_t> finishedAtStart() const {
        std::lock_guard lock(mutex_);
        return finishedAtStart_;
    }
    std::set<std::string> loaded() const {
        std::lock_guard lock(mutex_);
        return loaded_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t batch_, total_;
    std::size_t started_ = 0, finished_ = 0;
    std::vector<std::size_t> finishedAtStart_;
    std::set<std::string> loaded_;
};

std::vector<fs::path> bundlesNamed(const std::string& prefix, int count) {
    std::vector<fs::path> bundles;
    for (int i = 0; i < count; ++i) bundles.push_back("/Applications/" + prefix + std::to_string(i) + ".app");
    return bundles;
}

TEST(AppIconPrefetcher, TwentyIconsRunInBatchesOfEightEightAndFour) {
    WorkerPool pool(12);
    BatchRecorder recorder(8, 20);
    AppIconCache cache([&](const fs::path& bundle) { return recorder.load(bundle); });
    AppIconPrefetcher prefetcher(cache, pool);

    auto bundles = bundlesNamed("App", 20);
    bundles.push_back(bundles.front());  // named twice, loaded once
    prefetcher.prefetch(bundles, 8);
    prefetcher.waitUntilIdle();

    std::vector<std::size_t> expected(8, 0);
    expected.insert(expected.end(), 8, 8);
    expected.insert(expected.end(), 4, 16);
    EXPECT_EQ(recorder.finishedAtStart(), expected);
    EXPECT_EQ(cache.memoryCache().count(), 20u);
}

// A library larger than the memory cache: the prefetch stops after the batch that filled it,
// rather than reading every icon only to let the earlier ones go again.
TEST(AppIconPrefetcher, StopsOnceTheMemoryCacheIsFull) {
    WorkerPool pool(4);
    std::atomic<int> loads{0};
    AppIconCache cache([&](const fs::path& bundle) {
        ++loads;
        return imageNamed(bundle.string());
    }, 10);
    AppIconPrefetcher prefetcher(cache, pool);
    prefetcher.prefetch(bundlesNamed("Many", 40), 4);
    prefetcher.waitUntilIdle();
    EXPECT_EQ(loads.load(), 12) << "three batches fit, the fourth fills the cache";
    EXPECT_EQ(cache.memoryCache().count(), 10u);
    EXPECT_EQ(cache.memoryCache().evictions(), 2u);
}

TEST(AppIconPrefetcher, ConcurrencyBelowOneLoadsOneAtATimeAndAnEmptyListLoadsNothing) {
    WorkerPool pool(4);
    BatchRecorder recorder(1, 3);
    AppIconCache cache([&](const fs::path& bundle) { return recorder.load(bundle); });
    AppIconPrefetcher prefetcher(cache, pool);

    prefetcher.prefetch({}, 8);
    prefetcher.waitUntilIdle();
    EXPECT_TRUE(recorder.finishedAtStart().empty());

    prefetcher.prefetch(bundlesNamed("One", 3), 0);
    prefetcher.waitUntilIdle();
    EXPECT_EQ(recorder.finishedAtStart(), (std::vector<std::size_t>{0, 1, 2}));
}

// At the program's end the prefetcher is closed before the pool drains: a scan still running asks
// for a prefetch in vain, and nothing is submitted to the pool.
TEST(AppIconPrefetcher, AClosedPrefetcherStartsNothing) {
    WorkerPool pool(4);
    BatchRecorder recorder(1, 3);
    AppIconCache cache([&](const fs::path& bundle) { return recorder.load(bundle); });
    AppIconPrefetcher prefetcher(cache, pool);
    prefetcher.close();
    prefetcher.prefetch(bundlesNamed("Late", 3), 8);
    prefetcher.waitUntilIdle();
    EXPECT_TRUE(recorder.finishedAtStart().empty());
    EXPECT_EQ(pool.liveThreads(), 0u);
}

TEST(AppIconPrefetcher, ASecondPrefetchCancelsTheFirst) {
    WorkerPool pool(20);
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    std::size_t firstBatchStarted = 0;
    std::set<std::string> loaded;
    AppIconCache cache([&](const fs::path& bundle) {
        std::unique_lock lock(mutex);
        loaded.insert(bundle.string());
        if (bundle.filename().string().starts_with("First")) {
            ++firstBatchStarted;
            changed.notify_all();
            changed.wait_for(lock, 10s, [&] { return release; });
        }
        return imageNamed(bundle.string());
    });
    AppIconPrefetcher prefetcher(cache, pool);

    const auto first = bundlesNamed("First", 20);
    prefetcher.prefetch(first, 8);
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return firstBatchStarted == 8; }));
    }
    const auto second = bundlesNamed("Second", 5);
    prefetcher.prefetch(second, 8);
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    prefetcher.waitUntilIdle();

    std::lock_guard lock(mutex);
    EXPECT_EQ(firstBatchStarted, 8u);  // no further batch of the first prefetch
    for (const auto& bundle : second) EXPECT_TRUE(loaded.count(bundle.string())) << bundle;
    // The loads already running when it was cancelled still end up in the cache.
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(cache.memoryCache().lookup(first[i].string())) << i;
    EXPECT_EQ(cache.memoryCache().count(), 13u);
}

}  // namespace
}  // namespace tandrel
