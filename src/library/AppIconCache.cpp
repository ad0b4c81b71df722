/*
 * Answers icon requests from a bounded in-memory store and warms that store in the background. A
 * request turns the bundle's state on disk into a string key, tries the store, and on a miss loads
 * through a single-flight gate that stores the result before returning it. The prefetcher sends
 * batches through the same path on a worker pool, and watches the store's eviction counter to know
 * when to stop. The store and the prefetcher each guard their state with a mutex of their own.
 */
#include "library/AppIconCache.h"

#include <algorithm>
#include <set>
#include <utility>

#include <sys/stat.h>

#include "base/TaskGroup.h"
#include "base/Log.h"
#include "settings/PerformanceSignposts.h"

namespace tandrel {

// A count limit of 0 becomes 1, matching the eviction loop, which leaves one entry in place. A
// byte limit of 0 is kept as it is.
AppIconMemoryCache::AppIconMemoryCache(std::size_t countLimit, std::size_t byteLimit)
    : countLimit_(std::max<std::size_t>(countLimit, 1)), byteLimit_(byteLimit) {}

std::optional<AppIconImage> AppIconMemoryCache::lookup(const std::string& path) {
    std::lock_guard lock(mutex_);
    const auto found = index_.find(path);
    if (found == index_.end()) return std::nullopt;
    // Splicing relinks the node without copying it, so the iterator held in index_ stays valid.
    recency_.splice(recency_.begin(), recency_, found->second);
    return found->second->image;
}

void AppIconMemoryCache::store(const std::string& path, AppIconImage image) {
    std::lock_guard lock(mutex_);
    if (const auto found = index_.find(path); found != index_.end()) {
        // The old image's cost goes first, or replacing an entry would count its bytes twice. A
        // replacement is not an eviction.
        bytes_ -= costOf(found->second->image);
        recency_.erase(found->second);
        index_.erase(found);
    }
    // Measured before the move below, which leaves the pointer null and its cost 0.
    bytes_ += costOf(image);
    recency_.push_front(Entry{path, std::move(image)});
    index_.emplace(path, recency_.begin());
    // Evict from the least recently used end; the entry just stored always stays.
    while (recency_.size() > 1 && (recency_.size() > countLimit_ || bytes_ > byteLimit_)) {
        // With a byte limit of 100, storing 50 bytes beside an entry of 60 gives 110, so the older
        // one leaves and 50 remain. Cost and path are read from the node before pop_back destroys
        // it.
        bytes_ -= costOf(recency_.back().image);
        index_.erase(recency_.back().path);
        recency_.pop_back();
        ++evictions_;
    }
}

void AppIconMemoryCache::removeAll() {
    std::lock_guard lock(mutex_);
    // Images already handed out stay alive through their shared pointers.
    recency_.clear();
    index_.clear();
    bytes_ = 0;
}

std::size_t AppIconMemoryCache::count() const {
    std::lock_guard lock(mutex_);
    return recency_.size();
}

std::size_t AppIconMemoryCache::bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

std::size_t AppIconMemoryCache::evictions() const {
    std::lock_guard lock(mutex_);
    return evictions_;
}

AppIconImage AppIconCache::loadFromBundle(const std::filesystem::path& bundle) {
    auto image = readBundleIcon(bundle);
    if (!image) return nullptr;
    return std::make_shared<const IcnsImage>(std::move(*image));
}

AppIconCache::AppIconCache(Loader loader, std::size_t countLimit, std::size_t byteLimit)
    : loader_(std::move(loader)), memory_(countLimit, byteLimit) {}

std::string AppIconCache::cacheKey(const std::filesystem::path& bundle) {
    std::string key = bundle.string();
    struct stat folder {};
    if (::stat(key.c_str(), &folder) != 0) return key;
    const auto stamp = [](const struct stat& info) {
        return std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec);
    };
    // A missing Contents folder or Info.plist just leaves its part out. The key is compared whole
    // and not parsed, so the nanoseconds need no padding.
    key += "\n" + std::to_string(folder.st_dev) + ":" + std::to_string(folder.st_ino) + "@" + stamp(folder);
    struct stat contents {};
    if (::stat((bundle / "Contents").c_str(), &contents) == 0) key += "|" + stamp(contents);
    struct stat plist {};
    if (::stat((bundle / "Contents" / "Info.plist").c_str(), &plist) == 0)
        key += "|" + std::to_string(plist.st_ino) + "@" + stamp(plist);
    return key;
}

AppIconImage AppIconCache::icon(const std::filesystem::path& bundle) {
    const std::string path = cacheKey(bundle);
    if (auto cached = memory_.lookup(path)) return *cached;
    return inFlight_.run(path, [&]() -> AppIconImage {
        // A load that ended between the lookup above and this point has stored its image.
        if (auto cached = memory_.lookup(path)) return *cached;
        AppIconImage image;
        try {
            image = loader_(bundle);
        } catch (...) {
            writeLog("Loading the icon of " + bundle.string() + " failed: " + currentExceptionText(), UpdateLogLevel::error,
                     "AppIconCache");
            // The null result is stored like a loaded icon, so a failing loader is not run again
            // while that entry stays and the key is unchanged.
            image = nullptr;
        }
        // Stored before the in-flight entry goes away, so no later request loads it again.
        memory_.store(path, image);
        return image;
    });
}

std::size_t AppIconCache::waitingRequests(const std::filesystem::path& bundle) const {
    // The key is computed afresh, so a bundle changed since its load began no longer matches that
    // load.
    return inFlight_.joinerCount(cacheKey(bundle));
}

AppIconPrefetcher::AppIconPrefetcher(AppIconCache& cache, WorkerPool& pool) : cache_(cache), pool_(pool) {}

AppIconPrefetcher::~AppIconPrefetcher() {
    // Cancelling first keeps the wait to the current batch instead of the whole list. The wait is
    // needed because the pool's task uses this object.
    cancel();
    waitUntilIdle();
}

void AppIconPrefetcher::prefetch(const std::vector<std::filesystem::path>& bundles, int maxConcurrency) {
    // Clamped before the conversion, since a negative int would become a huge unsigned limit.
    const std::size_t limit = maxConcurrency < 1 ? 1 : std::size_t(maxConcurrency);
    std::stop_source stop;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        if (current_) current_->request_stop();
        // The copy shares its stop state with the local source, so a later request_stop reaches
        // the token given to the task.
        current_ = stop;
        // Counted before submission: the task may finish before submit returns, and its decrement
        // would otherwise wrap below zero.
        ++running_;
    }
    const bool submitted = pool_.submit([this, bundles, limit, token = stop.get_token()] {
        // Runs without the lock, so cancel, close and a newer prefetch can get in meanwhile. The
        // list was captured by value because the caller's may be gone by now.
        run(bundles, limit, token);
        std::lock_guard lock(mutex_);
        --running_;
        idle_.notify_all();  // under the lock: the owner may be destroyed once it is released
    });
    if (!submitted) {
        std::lock_guard lock(mutex_);
        // A refused task will not lower the count itself, and waitUntilIdle would block for good.
        --running_;
        idle_.notify_all();
    }
}

void AppIconPrefetcher::cancel() {
    std::lock_guard lock(mutex_);
    if (current_) current_->request_stop();
    current_.reset();
}

void AppIconPrefetcher::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    if (current_) current_->request_stop();
    current_.reset();
}

void AppIconPrefetcher::waitUntilIdle() {
    std::unique_lock lock(mutex_);
    // A superseded prefetch still finishing its batch counts too, as does one queued in the pool.
    idle_.wait(lock, [this] { return running_ == 0; });
}

void AppIconPrefetcher::run(std::vector<std::filesystem::path> bundles, std::size_t limit, std::stop_token stop) {
    const auto interval = PerformanceSignposts::beginInterval("iconPrefetch");

    std::vector<std::filesystem::path> unique;
    std::set<std::string> seen;
    // Keeps the first occurrence and the given order; two spellings of one path count as
    // different.
    for (auto& bundle : bundles)
        if (seen.insert(bundle.string()).second) unique.push_back(std::move(bundle));

    // Compared by change, since the counter runs for the cache's lifetime. Evictions caused by
    // other requests end the prefetch as well.
    const std::size_t evictionsBefore = cache_.memoryCache().evictions();
    for (std::size_t offset = 0; offset < unique.size(); offset += limit) {
        if (stop.stop_requested()) break;
        // A full cache: the icons still to come would only replace those loaded so far.
        if (cache_.memoryCache().evictions() != evictionsBefore) break;
        // The last batch may be short: 10 bundles with a limit of 4 give 4, 4 and 2.
        const std::size_t count = std::min(limit, unique.size() - offset);
        // Loads of a batch that has started are never cut short, so no stop token goes in.
        TaskGroup(pool_, limit).forEach(count, [&](std::size_t index) { cache_.icon(unique[offset + index]); });
    }
    PerformanceSignposts::endInterval(interval);
}

}  // namespace tandrel
