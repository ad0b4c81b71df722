#include "library/AppLibraryWarmStarter.h"

#include <unordered_map>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "base/TaskGroup.h"
#include "library/CachedCandidateValidator.h"
#include "library/CellarRule.h"
#include "model/AppSourceType.h"
#include "model/UpdateSourceAdapterDescriptor.h"
#include "settings/PerformanceSignposts.h"

namespace tandrel {

namespace AppLibraryWarmStarter {

std::map<Uuid, const CachedUpdateInfoRecord*> recordsByInstallationId(const UpdateInfoCacheSnapshot& snapshot) {
    std::map<Uuid, const CachedUpdateInfoRecord*> records;
    for (const auto& record : snapshot.records) records.insert_or_assign(record.updateInfo.appInstallationId, &record);
    return records;
}

std::map<Uuid, const CachedUpdateInfoRecord*> recordsByInstallationId(const std::optional<UpdateInfoCacheSnapshot>& snapshot) {
    if (!snapshot) return {};
    return recordsByInstallationId(*snapshot);
}

namespace {

// makeRow, taking the installation it is given into the row, and its cached record too when it is
// given `owned` (the record no other row uses), which is then moved rather than copied; with
// `cellarFolders`, the bundle's folder is one they resolved already.
AppWithUpdate rowFor(AppInstallation installation, const std::optional<UpdateInfoCacheSnapshot>& snapshot,
                     const CachedUpdateInfoRecord* record, double now, CachedUpdateInfoRecord* owned = nullptr,
                     const CellarFolders* cellarFolders = nullptr) {
    std::optional<AvailabilityResult> base;  // with the cached information shown
    UpdateInfoOrigin origin = UpdateInfoOrigin::live();
    // One status call of the bundle (when its folder was resolved and it is no link) gives both its
    // stamp, for the memo, and its resolved path, for the memo's fingerprint and the Cellar rule.
    std::optional<ResolvedBundle> resolved =
        cellarFolders != nullptr ? cellarFolders->resolve(installation.installLocation) : std::nullopt;
    if (snapshot && record != nullptr) {
        CachedUpdateInfoProvenance provenance{owned != nullptr ? std::move(*owned) : *record,
                                              snapshot->createdAt, snapshot->expiresAt};
        const AppUpdateInfo& candidate = provenance.record.updateInfo;
        // Expiry is judged per record by the validator (an expired candidate that still matches is
        // shown as cached); the snapshot's freshness is not consulted.
        // A bundle that still carries the stamps of the read its installation was made from holds
        // what that read found: it is validated on that, without reading it again.
        std::optional<InstalledAppFingerprint> unchanged;
        if (const auto& memo = installation.readMemo.memo)
            unchanged = resolved ? memo->fingerprintIfUnchanged(installation.installLocation, resolved->stamp,
                                                                std::move(resolved->canonicalPath))
                                 : memo->fingerprintIfUnchanged(installation.installLocation);
        // The record is the snapshot's own, unchanged: when the load checked its fingerprint, that
        // is not done again.
        const RecordIntegrity integrity =
            snapshot->recordFingerprintsChecked ? RecordIntegrity::checkedAtLoad : RecordIntegrity::toCheck;
        const auto decision =
            unchanged ? validateCachedCandidate(provenance, installation,
                                                KnownInstalledBundle{std::move(*unchanged),
                                                                     installation.readMemo.memo->sparklePublicKey},
                                                now, integrity)
                      : validateCachedCandidate(provenance, installation, std::nullopt, now, integrity);
        const bool avoidedStoreCandidate =
            UpdateSourceAdapterRegistry::sourceType(candidate.providerIdentifier, AppSourceType::custom) ==
                AppSourceType::appStore &&
            isAvoidedAppStoreBundle(installation.bundleIdentifier);
        if (!decision.isInvalidated() && !avoidedStoreCandidate) {
            // The status is judged on the record's own information, lent for it, not on a copy.
            std::optional<AppUpdateInfo> judged(std::move(provenance.record.updateInfo));
            base = AppUpdateInfo::evaluateAvailability(installation, judged, {});
            provenance.record.updateInfo = std::move(*judged);
            origin = UpdateInfoOrigin::cached(std::move(provenance));
        }
    }
    const bool cellar = resolved ? resolved->isCellarApp : isCellarApp(installation.installLocation);
    AppWithUpdate row = AppWithUpdate::make(std::move(installation), std::nullopt, std::move(origin), cellar, {});
    // The shown information is the cached record's own: the row holds it once, inside its origin.
    if (base)
        if (const auto* cached = std::get_if<UpdateInfoOrigin::Cached>(&row.updateInfoOrigin.value)) {
            row.updateInfo = SharedOptional<AppUpdateInfo>::partOf(
                cached->provenance, [](const CachedUpdateInfoProvenance& p) -> const AppUpdateInfo& { return p.record.updateInfo; });
            row.baseStatus = base->status;
            row.baseIsUpdateAvailable = base->isUpdateAvailable;
        }
    return row;
}

}  // namespace

AppWithUpdate makeRow(const AppInstallation& installation, const std::optional<UpdateInfoCacheSnapshot>& snapshot,
                      const std::map<Uuid, const CachedUpdateInfoRecord*>& records, double now) {
    const auto found = records.find(installation.id);
    return rowFor(installation, snapshot, found != records.end() ? found->second : nullptr, now);
}

namespace {

// Where the rows go: prepare runs on the warm start's thread once the rows are built, publish on
// the main thread, in the one stretch that decides whether they are published.
class Publication {
public:
    virtual ~Publication() = default;
    virtual void prepare(std::vector<AppWithUpdate>& rows) = 0;
    // Whether the rows were published; when not, `rows` holds them.
    virtual bool publish(std::vector<AppWithUpdate>& rows) = 0;
};

class FunctionPublication final : public Publication {
public:
    FunctionPublication(const std::function<bool()>& shouldApplyRows,
                        const std::function<void(std::vector<AppWithUpdate>)>& applyRows)
        : shouldApplyRows_(shouldApplyRows), applyRows_(applyRows) {}
    void prepare(std::vector<AppWithUpdate>&) override {}
    bool publish(std::vector<AppWithUpdate>& rows) override {
        if (!shouldApplyRows_ || !shouldApplyRows_()) return false;
        if (applyRows_) applyRows_(std::move(rows));  // handed over, not copied
        return true;
    }

private:
    const std::function<bool()>& shouldApplyRows_;
    const std::function<void(std::vector<AppWithUpdate>)>& applyRows_;
};

// The engine's way: what it would do to the rows on the main thread before showing them is done
// here, on the warm start's thread, under the settings of the moment; the main thread only puts
// the prepared list in place.
class EnginePublication final : public Publication {
public:
    EnginePublication(std::weak_ptr<AppListPublishing> engine, MainExecutor& mainExecutor)
        : engine_(std::move(engine)), mainExecutor_(mainExecutor) {}
    void prepare(std::vector<AppWithUpdate>& rows) override {
        const AppListPreparation preparation = mainExecutor_.invoke([this]() -> AppListPreparation {
            const auto alive = engine_.lock();
            return alive && alive->isAppListEmpty() ? alive->appListPreparation() : AppListPreparation{};
        });
        if (!preparation) return;  // nothing will be published: the rows stay as they are
        const auto preparing = PerformanceSignposts::beginInterval("warmStart.prepareRows");
        prepared_ = preparation(std::move(rows));
        rows.clear();
        PerformanceSignposts::endInterval(preparing);
    }
    bool publish(std::vector<AppWithUpdate>& rows) override {
        const auto alive = engine_.lock();
        if (!alive || !alive->isAppListEmpty()) {
            if (prepared_) rows = prepared_->takeRows();
            return false;
        }
        if (prepared_) alive->applyPreparedApps(std::move(prepared_));
        else alive->applyApps(std::move(rows));
        return true;
    }

private:
    std::weak_ptr<AppListPublishing> engine_;
    MainExecutor& mainExecutor_;
    std::unique_ptr<PreparedAppList> prepared_;
};

Outcome run(AppLibraryCache& libraryCache, const ArchitectureContext& context, MainExecutor& mainExecutor,
            Publication& publication, AppIconPrefetcher* iconPrefetcher, const std::function<double()>& now,
            WorkerPool* pool) {
    const auto interval = PerformanceSignposts::beginInterval("warmStart");
    std::vector<AppInstallation> installations;
    // The web site each row was given when the library was saved: a later scan keeps it for an
    // unchanged bundle instead of resolving it again.
    std::vector<SharedOptional<ResolvedWebsite>> websites;
    std::optional<UpdateInfoCacheSnapshot> snapshot;
    const auto load = [&](std::size_t file) {
        if (file == 0) installations = libraryCache.loadInstallations(pool, &websites);
        else snapshot = libraryCache.loadUpdateInfoSnapshot(context, pool);
    };
    // Both files, and the records of each, are decoded side by side when a pool is given.
    const auto loading = PerformanceSignposts::beginInterval("warmStart.loadCaches");
    if (pool != nullptr) TaskGroup(*pool, 2).forEach(2, load);
    else for (std::size_t file = 0; file < 2; ++file) load(file);
    PerformanceSignposts::endInterval(loading);
    if (installations.empty()) {
        PerformanceSignposts::endInterval(interval);
        return {};
    }

    Outcome outcome;
    const double validatedAt = now ? now() : nowSince1970();
    const auto building = PerformanceSignposts::beginInterval("warmStart.buildRows");
    // Each installation's record, found by its identifier (the later of two records for the same
    // installation replaces the earlier, as in recordsByInstallationId), with how many
    // installations use it. A record that only one installation uses goes into that row; one that
    // several use is copied into each. The snapshot is this function's own, so its records may be
    // taken.
    struct Use {
        CachedUpdateInfoRecord* record = nullptr;
        std::size_t installations = 0;
    };
    std::unordered_map<Uuid, Use> uses;
    if (snapshot) {
        uses.reserve(snapshot->records.size());
        for (auto& record : snapshot->records) uses[record.updateInfo.appInstallationId].record = &record;
    }
    std::vector<Use*> used(installations.size(), nullptr);
    // The folders that hold the bundles are resolved once, not once for each bundle in them.
    CellarFolders cellarFolders;
    for (std::size_t index = 0; index < installations.size(); ++index) {
        if (const auto found = uses.find(installations[index].id); found != uses.end()) {
            ++found->second.installations;
            used[index] = &found->second;
        }
        cellarFolders.add(installations[index].installLocation);
    }
    const auto recordOf = [&](std::size_t index) -> const CachedUpdateInfoRecord* {
        return used[index] != nullptr ? used[index]->record : nullptr;
    };
    const auto ownedOf = [&](std::size_t index) -> CachedUpdateInfoRecord* {
        return used[index] != nullptr && used[index]->installations == 1 ? used[index]->record : nullptr;
    };
    // The icons are prefetched for these bundles once the rows are out; the installations
    // themselves go into the rows.
    std::vector<std::filesystem::path> bundles(iconPrefetcher != nullptr ? installations.size() : 0);
    const auto build = [&](std::size_t index) {
        if (iconPrefetcher != nullptr) bundles[index] = installations[index].installLocation;
        AppWithUpdate row = rowFor(std::move(installations[index]), snapshot, recordOf(index), validatedAt,
                                   ownedOf(index), &cellarFolders);
        if (index < websites.size()) row.resolvedWebsite = std::move(websites[index]);
        return row;
    };
    if (pool != nullptr) {
        // Each row is built in its place: no second list of them is made on the way.
        outcome.rows.resize(installations.size());
        TaskGroup(*pool, kRowValidationConcurrency).forEach(installations.size(), [&](std::size_t index) {
            outcome.rows[index] = build(index);
        });
    } else {
        outcome.rows.reserve(installations.size());
        for (std::size_t index = 0; index < installations.size(); ++index) outcome.rows.push_back(build(index));
    }
    // The rows hold what they need of the files: the rest goes before the rows are published.
    installations = {};
    websites = {};
    used = {};
    uses = {};
    snapshot.reset();
    PerformanceSignposts::endInterval(building);

    publication.prepare(outcome.rows);
    // Asked and published in one stretch on the main thread: no scan can publish in between.
    outcome.published = mainExecutor.invoke([&] {
        if (!publication.publish(outcome.rows)) return false;
        PerformanceSignposts::event("warmStart.rowsPublished");
        return true;
    });
    if (outcome.published) outcome.rows.clear();
    PerformanceSignposts::endInterval(interval);

    if (iconPrefetcher != nullptr) iconPrefetcher->prefetch(bundles, kIconPrefetchConcurrency);
    // The decoding freed far more than the rows keep, much of it in an arena the rest of the
    // launch allocates little from: its pages go back to the system rather than stay the
    // process's. (A sanitizer's allocator is not glibc's and has nothing to trim here.)
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    ::malloc_trim(0);
#endif
    return outcome;
}

}  // namespace

Outcome warmStart(AppLibraryCache& libraryCache, const ArchitectureContext& context, MainExecutor& mainExecutor,
                  const std::function<bool()>& shouldApplyRows,
                  const std::function<void(std::vector<AppWithUpdate>)>& applyRows, AppIconPrefetcher* iconPrefetcher,
                  const std::function<double()>& now, WorkerPool* pool) {
    FunctionPublication publication(shouldApplyRows, applyRows);
    return run(libraryCache, context, mainExecutor, publication, iconPrefetcher, now, pool);
}

Outcome warmStart(AppLibraryCache& libraryCache, const ArchitectureContext& context, MainExecutor& mainExecutor,
                  std::weak_ptr<AppListPublishing> engine, AppIconPrefetcher* iconPrefetcher,
                  const std::function<double()>& now, WorkerPool* pool) {
    EnginePublication publication(std::move(engine), mainExecutor);
    return run(libraryCache, context, mainExecutor, publication, iconPrefetcher, now, pool);
}

}  // namespace AppLibraryWarmStarter

}  // namespace tandrel
