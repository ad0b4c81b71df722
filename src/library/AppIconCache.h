#pragma once

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/SingleFlight.h"
#include "base/WorkerPool.h"
#include "library/IcnsReader.h"

namespace tandrel {

// An application's icon as the list shows it: the encoded PNG taken from the bundle's icon file.
// Scaling and drawing are the user interface's. A null pointer means the bundle has no readable
// icon, which is an answer like any other (it is cached too).
using AppIconImage = std::shared_ptr<const IcnsImage>;

// The process's memory cache of icons by bundle path. Thread-safe. Holds at most `countLimit`
// entries and about `byteLimit` bytes of image data; the least recently used entries leave first.
class AppIconMemoryCache {
public:
    static constexpr std::size_t kDefaultCountLimit = 2000;
    // About forty icons (an icon is about 50 KB of PNG), more than the two screens of rows whose
    // pictures the list keeps decoded. This cache bridges a prefetch and a row's first drawing, and
    // lets a row that comes back into view decode its icon again without a read; an icon that has
    // left is read again from its bundle when it is drawn.
    static constexpr std::size_t kDefaultByteLimit = 2 * 1024 * 1024;

    explicit AppIconMemoryCache(std::size_t countLimit = kDefaultCountLimit, std::size_t byteLimit = kDefaultByteLimit);

    // The cached answer for a path (which may be "no icon"), or none when nothing is cached.
    std::optional<AppIconImage> lookup(const std::string& path);
    void store(const std::string& path, AppIconImage image);
    void removeAll();

    std::size_t count() const;
    std::size_t bytes() const;
    std::size_t countLimit() const { return countLimit_; }
    // How many entries have left to make room since the cache was made (removeAll counts none).
    std::size_t evictions() const;

private:
    struct Entry {
        std::string path;
        AppIconImage image;
    };
    static std::size_t costOf(const AppIconImage& image) { return image ? image->png.size() : 0; }

    mutable std::mutex mutex_;
    std::size_t countLimit_;
    std::size_t byteLimit_;
    std::size_t bytes_ = 0;
    std::size_t evictions_ = 0;
    std::list<Entry> recency_;  // most recently used first
    std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

// Loads icons once per bundle as it is on disk. Concurrent requests for one bundle share one load;
// the result is kept in the memory cache, which later requests answer from.
class AppIconCache {
public:
    // The memory cache's key for a bundle: its path, the identity of what lies there (device and
    // inode of the bundle folder and of its Info.plist) and its modification (the modification
    // times of the bundle folder, its Contents folder and its Info.plist). An update that replaces
    // the bundle or rewrites it in place gives a new key, so its icon is read again; a rollback
    // that puts the earlier bundle back gets that bundle's key, never the newer one's. A bundle
    // that cannot be examined keys on its path alone.
    static std::string cacheKey(const std::filesystem::path& bundle);

    // Reads one bundle's icon; must not throw (an exception counts as no icon).
    using Loader = std::function<AppIconImage(const std::filesystem::path& bundle)>;

    // The loader that reads the bundle's .icns file.
    static AppIconImage loadFromBundle(const std::filesystem::path& bundle);

    explicit AppIconCache(Loader loader = loadFromBundle,
                          std::size_t countLimit = AppIconMemoryCache::kDefaultCountLimit,
                          std::size_t byteLimit = AppIconMemoryCache::kDefaultByteLimit);

    // The icon of the bundle at this path (the installation's installLocation) as the bundle is
    // now. Blocks while the icon is loaded; never call it on the main thread. Never fails.
    AppIconImage icon(const std::filesystem::path& bundle);

    // For an immediate picture without waiting: what the memory cache holds now, by cacheKey.
    AppIconMemoryCache& memoryCache() { return memory_; }

    // Requests waiting on a load that another request started (for tests).
    std::size_t waitingRequests(const std::filesystem::path& bundle) const;
    // Loads running now.
    std::size_t loadsInFlight() const { return inFlight_.inFlightCount(); }

private:
    Loader loader_;
    AppIconMemoryCache memory_;
    SingleFlight<std::string, AppIconImage> inFlight_;
};

// Warms the icon cache for a whole library in batches after a scan or a warm start. A new
// prefetch cancels the one running: that one starts no further batch, while the loads it has
// already started finish and are cached.
class AppIconPrefetcher {
public:
    AppIconPrefetcher(AppIconCache& cache, WorkerPool& pool);
    // Cancels the running prefetch and waits for its current batch to end.
    ~AppIconPrefetcher();
    AppIconPrefetcher(const AppIconPrefetcher&) = delete;
    AppIconPrefetcher& operator=(const AppIconPrefetcher&) = delete;

    // Starts prefetching and returns at once. Paths named twice are loaded once; batches of
    // `maxConcurrency` (at least 1) run one after another, each starting when the previous one
    // has finished. The prefetch ends once a batch has made the memory cache let entries go: it is
    // full, and each further load would only push out an icon loaded before it.
    void prefetch(const std::vector<std::filesystem::path>& bundles, int maxConcurrency);
    // Cancels the running prefetch, if any, without waiting for it.
    void cancel();
    // Cancels the running prefetch and starts no later one (a scan still running at the
    // program's end may ask for one while the pool drains).
    void close();
    // Blocks until no prefetch runs (for tests and shutdown).
    void waitUntilIdle();

private:
    void run(std::vector<std::filesystem::path> bundles, std::size_t limit, std::stop_token stop);

    AppIconCache& cache_;
    WorkerPool& pool_;
    std::mutex mutex_;
    std::condition_variable idle_;
    std::optional<std::stop_source> current_;
    std::size_t running_ = 0;
    bool closed_ = false;
};

}  // namespace tandrel
