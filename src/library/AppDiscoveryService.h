#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/WorkerPool.h"
#include "library/AppBundleAccess.h"
#include "library/AppBundleReader.h"
#include "library/AppSourceClassifier.h"
#include "model/AppInstallation.h"

namespace tandrel {

// Finds the applications installed in the configured folders: walks every scan folder,
// reads the bundles it collects (at most eight at once per folder, from a shared queue, on the
// worker pool), keeps one installation per application and runs the Homebrew ownership pass.
// Keeps no result between runs. discover() blocks; never call it on the main thread.
class AppDiscoveryService {
public:
    static constexpr std::size_t kReadersPerFolder = 8;

    // Reads one bundle; none when it cannot be identified or the stop cut the read short.
    // `earlier` is what an earlier read of it gave, or null. Called from several threads at once.
    using BundleReading = std::function<std::optional<AppInstallation>(
        const std::filesystem::path& bundle, const AppInstallation* earlier, std::stop_token stop)>;
    // What earlier reads gave, by bundle path (the installations outlive the call they are given to).
    using EarlierReads = std::unordered_map<std::string, const AppInstallation*>;

    struct Options {
        AppSourceEvidence evidence;
        // Absent: the real file system and tools.
        std::shared_ptr<const AppBundleAccess> access;
        // Empty: the bundle reader over `access` and the classifier (tests put a recorder here).
        BundleReading readBundle;
        // The computer's shared application folder; empty: "/Applications" (tests give one of their own).
        std::filesystem::path applicationsFolder;
    };

    // The shared application folder, then "Applications" inside the user's home folder.
    static std::vector<std::filesystem::path> defaultScanPaths(const std::filesystem::path& homeFolder,
                                                               const std::filesystem::path& applicationsFolder);

    AppDiscoveryService(WorkerPool& pool, const std::filesystem::path& homeFolder, Options options = {});

    std::vector<std::filesystem::path> scanPaths() const;
    void setScanPaths(std::vector<std::filesystem::path> paths);
    // Texts; an enumerated path that contains one of them is skipped with everything below it.
    std::set<std::string> excludedPaths() const;
    void setExcludedPaths(std::set<std::string> paths);

    // One installation per application (per release line), in no defined order. Never fails:
    // a missing or unreadable folder adds nothing. Later changes of the settings do not affect
    // a run that has started; a stop skips the bundles not read yet. A bundle found in `earlier`
    // is read with what that read gave (AppBundleReader::readApplication). While the cask index's
    // first load is still running, the Homebrew statuses of a run whose bundles all have earlier
    // reads are taken from those (AppSourceClassifier::carryHomebrewOwnership) instead of waiting
    // for it; `homebrewOwnershipCarried`, when given, tells whether that happened.
    std::vector<AppInstallation> discover(std::stop_token stop = {}, const EarlierReads& earlier = {},
                                          bool* homebrewOwnershipCarried = nullptr) const;

    // Whether the Homebrew ownership pass, run now, would give any of these installations
    // another status; waits for the cask index's first load. For a run whose statuses were carried.
    bool homebrewOwnershipDiffers(const std::vector<const AppInstallation*>& installations) const;

    // Enumerates one folder and reads its bundles.
    std::vector<AppInstallation> scanDirectory(const std::filesystem::path& folder,
                                               const std::set<std::string>& excluded, std::stop_token stop = {},
                                               const EarlierReads& earlier = {}) const;

    std::optional<AppInstallation> readApplication(const std::filesystem::path& bundle) const;

    // The bundles below a folder, in enumeration order. Hidden entries, packages, excluded paths
    // and anything under "/System/Applications" are neither collected nor descended into;
    // symbolic links to folders are not followed; folders that cannot be read are skipped.
    static std::vector<std::filesystem::path> collectBundles(const std::filesystem::path& folder,
                                                             const std::set<std::string>& excluded);

    // The lower-cased bundle identifier, with ":release:<token>" when the bundle's file name
    // ends in a release-line token ("Tool 2024.1.app") that the installed version carries.
    static std::string duplicateKey(const AppInstallation& installation);
    static std::vector<AppInstallation> deduplicate(std::vector<AppInstallation> installations);
    // Whether `candidate` should replace `incumbent`: newer version, then later modification
    // date, then the copy in "/Applications/", then the path that sorts first.
    static bool preferredDuplicate(const AppInstallation& candidate, const AppInstallation& incumbent);

private:
    WorkerPool& pool_;
    std::shared_ptr<const AppBundleAccess> access_;
    std::shared_ptr<const AppSourceClassifier> classifier_;
    std::shared_ptr<const AppBundleReader> reader_;
    BundleReading readBundle_;

    mutable std::mutex mutex_;
    std::vector<std::filesystem::path> scanPaths_;
    std::set<std::string> excludedPaths_;
};

}  // namespace tandrel
