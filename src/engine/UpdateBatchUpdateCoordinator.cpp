/*
 * Picks the rows that can be updated unattended and runs an operation for each on a bounded number
 * of threads. prepareBatch drops ignored applications, puts the rest through isEligible and
 * answers with either rows or a message. run shares such a batch among its threads through one
 * locked index and returns once all have been joined.
 */
#include "engine/UpdateBatchUpdateCoordinator.h"

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <thread>

#include "model/PublisherMigrationEnvelope.h"
#include "model/UpdateSourceAdapterRegistry.h"
#include "model/UpdateLicenseReview.h"

namespace tandrel::UpdateBatchUpdateCoordinator {

bool isEligible(const AppWithUpdate& row) {
    if (!row.baseIsUpdateAvailable) return false;
    if (row.candidateOutsideInstalledEdition()) return false;
    if (!row.updateInfo) return false;
    const AppUpdateInfo& info = *row.updateInfo;
    // A value from evaluate means a review is needed, so it rules the row out.
    if (UpdateLicenseReview::evaluate(row.installation, info)) return false;
    // Actions not listed here are refused, so a new kind stays out of unattended runs until it is
    // added.
    switch (UpdateSourceAdapterRegistry::updateAction(info.providerIdentifier, info.actionPayload).kind()) {
        case UpdateAction::Kind::appStore:
        case UpdateAction::Kind::runHomebrewCommand:
        case UpdateAction::Kind::downloadAndInstall: break;
        default: return false;
    }
    if (info.archMigrationNeedsConfirmation()) return false;
    if (PublisherMigrationEnvelope::fromSourceMetadata(info.actionPayload)) return false;
    return info.versionTransition(row.installation) != UpdateVersionTransition::downgrade;
}

PreparedBatch prepareBatch(const std::vector<AppWithUpdate>& rows, const std::set<Uuid>& ignoredAppIds) {
    std::vector<AppWithUpdate> candidates;
    for (const AppWithUpdate& row : rows) {
        if (!ignoredAppIds.contains(row.id())) candidates.push_back(row);
    }
    PreparedBatch prepared;
    for (const AppWithUpdate& row : candidates) {
        if (isEligible(row)) prepared.batch.push_back(row);
    }
    // One eligible row is enough to drop the message: with one eligible and two awaiting a licence
    // review, the batch has one row and the two go unmentioned.
    if (!prepared.batch.empty()) return prepared;

    for (const AppWithUpdate& row : candidates) {
        if (!row.baseIsUpdateAvailable || !row.updateInfo || row.candidateOutsideInstalledEdition()) continue;
        if (UpdateLicenseReview::evaluate(row.installation, *row.updateInfo)) {
            prepared.message = std::string(licenseReviewMessage);
            return prepared;
        }
    }
    prepared.message = std::string(noEligibleAppsMessage);
    return prepared;
}

void run(const std::vector<AppWithUpdate>& batch, int limit, const std::function<void(const AppWithUpdate&)>& operation) {
    if (batch.empty()) return;
    // Raised to 1 before the cast, which would turn a negative limit into a huge number. A limit
    // of 4 with 2 rows starts 2 threads.
    const std::size_t width = std::min<std::size_t>(static_cast<std::size_t>(std::max(limit, 1)), batch.size());
    // Each runner takes the next row only once its previous operation has finished, so rows start
    // in batch order and at most `width` run at once. Own threads rather than the shared pool: an
    // update holds its thread for as long as it runs, and the pool must stay free for its work.
    std::mutex mutex;
    std::size_t next = 0;
    auto runner = [&] {
        while (true) {
            std::size_t index = 0;
            {
                std::lock_guard lock(mutex);
                if (next >= batch.size()) return;
                index = next++;
            }
            // Called without the lock, or the operations would run one at a time.
            operation(batch[index]);
        }
    };
    // Declared last, so it is destroyed first: the jthread destructors join here, while the mutex
    // and index the threads refer to still exist.
    std::vector<std::jthread> runners;
    runners.reserve(width);
    for (std::size_t i = 0; i < width; ++i) runners.emplace_back(runner);
}

}  // namespace tandrel::UpdateBatchUpdateCoordinator
