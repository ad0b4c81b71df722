/*
 * Turns the configured folders into a list with one record per application. A run copies the
 * settings, walks and reads the folders in parallel on the pool, joins their lists, drops
 * duplicates and then settles the Homebrew status of what is left. The walk only gathers paths;
 * the reads go through a replaceable function, which is also handed the earlier record of the same
 * path. The mutex guards just the two settings, so a run works on its own copies and a change made
 * meanwhile takes effect with the next one.
 */
#include "library/AppDiscoveryService.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <map>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "base/TaskGroup.h"
#include "base/Text.h"
#include "model/RecordCoding.h"
#include "model/VersionComparator.h"
#include "base/Log.h"

namespace tandrel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCategory = "AppDiscovery";

// Folder extensions the system treats as packages (opaque documents and bundles); matched
// without regard to case, as the file system does.
constexpr std::array<std::string_view, 22> kPackageExtensions = {
    "app",     "appex",      "bundle",   "component", "dext",     "docset",       "framework", "kext",
    "mdimporter", "mpkg",    "pkg",      "playground", "plugin",  "prefpane",     "qlgenerator", "rtfd",
    "saver",   "service",    "systemextension", "wdgt", "xcodeproj", "xpc",
};

// extension() keeps its dot, so a text shorter than two characters is no extension or a lone dot.
// "Helper.XPC" gives ".XPC", then "xpc", which is in the list.
bool isPackageName(const fs::path& name) {
    std::string extension = name.extension().string();
    if (extension.size() < 2) return false;
    extension = toLower(std::string_view(extension).substr(1));
    return std::find(kPackageExtensions.begin(), kPackageExtensions.end(), extension) != kPackageExtensions.end();
}

// A plain, case-sensitive substring test on the whole path, not on its components: the text "/Old"
// excludes "/Applications/Older/Tool.app" too.
bool isExcluded(const std::string& path, const std::set<std::string>& excluded) {
    if (!excluded.empty())
        for (const auto& text : excluded)
            if (path.find(text) != std::string::npos) return true;
    return false;
}

// Whether the path begins with "/Applications/" once standardised.
bool inMainApplicationsFolder(const fs::path& location) {
    // The closing slash keeps a sibling such as "/Applications2/Tool.app" from counting. The
    // folder is fixed here, whatever applicationsFolder the options named.
    return standardizedFilePath(location).string().starts_with("/Applications/");
}

}  // namespace

std::vector<fs::path> AppDiscoveryService::defaultScanPaths(const fs::path& homeFolder, const fs::path& applicationsFolder) {
    return {applicationsFolder, homeFolder / "Applications"};
}

// The reader holds plain references to the classifier and the access object, so both members are
// declared before it: they are built first and destroyed last. The standard access object is a
// static, hence the deleter that does nothing.
AppDiscoveryService::AppDiscoveryService(WorkerPool& pool, const fs::path& homeFolder, Options options)
    : pool_(pool),
      access_(options.access ? std::move(options.access) : std::shared_ptr<const AppBundleAccess>(
                                                                 &AppBundleAccess::standard(), [](const auto*) {})),
      classifier_(std::make_shared<const AppSourceClassifier>(std::move(options.evidence))),
      reader_(std::make_shared<const AppBundleReader>(*classifier_, *access_)),
      readBundle_(std::move(options.readBundle)),
      scanPaths_(defaultScanPaths(homeFolder, options.applicationsFolder.empty() ? fs::path("/Applications")
                                                                                   : options.applicationsFolder)) {
    // The default captures the shared reader rather than this service, and passes the earlier
    // record and the stop straight on.
    if (!readBundle_)
        readBundle_ = [reader = reader_](const fs::path& bundle, const AppInstallation* earlier,
                                         std::stop_token stop) {
            return reader->readApplication(bundle, earlier, std::move(stop));
        };
}

std::vector<fs::path> AppDiscoveryService::scanPaths() const {
    std::lock_guard lock(mutex_);
    return scanPaths_;
}

void AppDiscoveryService::setScanPaths(std::vector<fs::path> paths) {
    std::lock_guard lock(mutex_);
    scanPaths_ = std::move(paths);
}

std::set<std::string> AppDiscoveryService::excludedPaths() const {
    std::lock_guard lock(mutex_);
    return excludedPaths_;
}

void AppDiscoveryService::setExcludedPaths(std::set<std::string> paths) {
    std::lock_guard lock(mutex_);
    excludedPaths_ = std::move(paths);
}

// Goes to the reader directly, past any readBundle given in the options, with no earlier record
// and no stop.
std::optional<AppInstallation> AppDiscoveryService::readApplication(const fs::path& bundle) const {
    return reader_->readApplication(bundle);
}

std::vector<AppInstallation> AppDiscoveryService::discover(std::stop_token stop, const EarlierReads& earlier,
                                                          bool* homebrewOwnershipCarried) const {
    std::vector<fs::path> paths;
    std::set<std::string> excluded;
    {
        // Held only while copying, so the setters never wait for a scan.
        std::lock_guard lock(mutex_);
        paths = scanPaths_;
        excluded = excludedPaths_;
    }

    // One runner per folder (folders are few); each folder bounds its own readers.
    std::vector<AppInstallation> combined;
    if (!paths.empty()) {
        auto perFolder = TaskGroup(pool_, paths.size()).map(paths, [&](const fs::path& folder, std::stop_token token) {
            try {
                return scanDirectory(folder, excluded, token, earlier);
            } catch (...) {
                // A failing folder contributes nothing.
                writeLog("Scanning " + folder.string() + " failed: " + currentExceptionText(), UpdateLogLevel::error,
                         kCategory);
                return std::vector<AppInstallation>{};
            }
        }, stop);
        for (auto& list : perFolder) {
            if (!list) continue;
            if (combined.empty()) {
                combined = std::move(*list);  // the first folder's list is taken over whole
            } else {
                combined.insert(combined.end(), std::make_move_iterator(list->begin()), std::make_move_iterator(list->end()));
            }
        }
    }

    // Runs on the joined list, because copies of one application may lie in different scan
    // folders, and before the ownership pass, so that only kept records are given a status.
    auto installations = deduplicate(std::move(combined));
    // Carrying is tried only when there are earlier reads. The lookup answers null for a path that
    // has none, and unless the classifier reports the statuses carried, the full pass below sets
    // them.
    const bool carried = !earlier.empty() &&
                         classifier_->carryHomebrewOwnership(installations, [&](const AppInstallation& installation) {
                             const auto found = earlier.find(installation.installLocation.native());
                             return found == earlier.end() ? nullptr : found->second;
                         });
    if (!carried) classifier_->applyHomebrewOwnership(installations);
    if (homebrewOwnershipCarried != nullptr) *homebrewOwnershipCarried = carried;
    return installations;
}

bool AppDiscoveryService::homebrewOwnershipDiffers(const std::vector<const AppInstallation*>& installations) const {
    return classifier_->homebrewOwnershipDiffers(installations);
}

// Walks with an explicit stack of open iterators instead of recursion; the top one is the folder
// being listed. A root that cannot be opened gives an empty list.
std::vector<fs::path> AppDiscoveryService::collectBundles(const fs::path& folder, const std::set<std::string>& excluded) {
    std::vector<fs::path> bundles;
    std::error_code error;
    fs::directory_iterator root(folder, error);
    if (error) return bundles;

    // Depth first, in the order the folders list their entries.
    std::vector<fs::directory_iterator> stack;
    stack.push_back(std::move(root));
    while (!stack.empty()) {
        auto& current = stack.back();
        // A finished folder is dropped. Its parent was moved on before the child was pushed, so
        // the parent resumes at its next entry.
        if (current == fs::directory_iterator()) {
            stack.pop_back();
            continue;
        }
        auto advance = [&] {
            current.increment(error);
            if (error) {
                // The rest of this folder cannot be listed; keep what was seen and go on above it.
                stack.back() = fs::directory_iterator();
                error.clear();
            }
        };

        // The entry's name from the path's text: a listed entry's path is its folder, a slash and
        // the name, so nothing here needs the path taken apart again. A bundle's path is copied
        // once, into the list; only a folder to descend into is copied out as a whole entry.
        const std::string& text = current->path().native();
        const std::string_view name = std::string_view(text).substr(text.rfind('/') + 1);
        // Tested on the text alone, before any file status is asked for. The system folder is
        // matched anywhere in the path, so the same folder on another mounted volume is skipped as
        // well.
        if (name.starts_with(".") || isExcluded(text, excluded) || text.find("/System/Applications") != std::string::npos) {
            advance();
            continue;
        }
        // Taken by name only, so a link named "Tool.app" is collected too. Applications nested
        // inside a bundle are not looked for, since the walk does not enter it. "Tool.APP" fails
        // this case-sensitive test and is later turned away as a package.
        if (name.ends_with(".app")) {  // not a hidden name, so ".app" is its extension
            bundles.push_back(current->path());
            advance();
            continue;
        }
        // Copied because advancing replaces the entry the iterator holds.
        const fs::directory_entry entry = *current;
        // Has to come before the push below, which may move the stack's storage and leave
        // `current` dangling. It also means that every `continue` from here on leaves the iterator
        // at the next entry.
        advance();
        const fs::path& path = entry.path();
        std::error_code statusError;
        // is_directory follows links, so links need their own test; entering them could loop or
        // list a folder twice. A status that cannot be read counts as no directory.
        if (!entry.is_directory(statusError) || entry.is_symlink(statusError) || isPackageName(path.filename()))
            continue;
        fs::directory_iterator child(path, error);
        if (error) {
            error.clear();  // unreadable (for example mode 000): skipped, the walk goes on
            continue;
        }
        stack.push_back(std::move(child));
    }
    return bundles;
}

std::vector<AppInstallation> AppDiscoveryService::scanDirectory(const fs::path& folder,
                                                                const std::set<std::string>& excluded,
                                                                std::stop_token stop, const EarlierReads& earlier) const {
    std::error_code error;
    if (!fs::exists(folder, error)) return {};

    const auto bundles = collectBundles(folder, excluded);
    writeLog([&] { return "ScanDirectory found " + std::to_string(bundles.size()) + " raw .app bundles at " + folder.string(); },
             UpdateLogLevel::debug, kCategory);
    // Also keeps the runner count below at one or more: three bundles get three runners, two
    // hundred get eight.
    if (bundles.empty()) return {};

    // The group's runners share one queue of bundles: each takes the next one when it is done,
    // so a slow bundle holds only its own runner.
    auto results = TaskGroup(pool_, std::min(bundles.size(), kReadersPerFolder)).map(
        bundles,
        [&](const fs::path& bundle, std::stop_token token) -> std::optional<AppInstallation> {
            // Caught per bundle, so one failing read costs only its own record and not the
            // folder's.
            try {
                // The key is the path exactly as the walk spelled it; another spelling of the same
                // bundle finds no earlier read.
                const auto found = earlier.find(bundle.native());
                return readBundle_(bundle, found == earlier.end() ? nullptr : found->second, std::move(token));
            } catch (...) {
                writeLog("Reading " + bundle.string() + " failed: " + currentExceptionText(), UpdateLogLevel::error,
                         kCategory);
                return std::nullopt;
            }
        },
        stop);

    std::vector<AppInstallation> installations;
    installations.reserve(bundles.size());
    // Two layers to check: the outer value is the group's result for the bundle, the inner one is
    // what the reader identified.
    for (auto& result : results)  // not const: each record is moved, not copied
        if (result && *result) installations.push_back(std::move(**result));
    return installations;
}

// Records with equal keys compete for one place. For "com.example.Tool" in "Tool 2024.1.app", a
// version belonging to 2024.1 gives "com.example.tool:release:2024.1", so release lines installed
// side by side are all kept.
std::string AppDiscoveryService::duplicateKey(const AppInstallation& installation) {
    std::string key = toLower(installation.bundleIdentifier);

    // The last word of the bundle's name without ".app" ("Tool 2024.1.app": "2024.1").
    const std::string& location = installation.installLocation.native();
    std::string_view name = std::string_view(location).substr(location.rfind('/') + 1);
    if (name.ends_with(".app")) name.remove_suffix(4);
    while (name.ends_with(' ')) name.remove_suffix(1);
    // Without a space, rfind gives npos and adding one wraps to zero, so the whole name is the
    // token.
    const std::string_view token = name.substr(name.rfind(' ') + 1);

    const std::string& version = installation.currentVersion;
    // Both tests must hold. A name whose token does not fit the installed version falls back to
    // the bare identifier and competes with the other copies.
    if (AppInstallation::isEditionWord(token) && AppInstallation::versionBelongsToEdition(version, token)) {
        key += ":release:";
        key += token;
    }
    return key;
}

// With keys a, b, a, c the first two stay put, the third competes for slot 0, and c moves from
// index 3 to slot 2; three records remain.
std::vector<AppInstallation> AppDiscoveryService::deduplicate(std::vector<AppInstallation> installations) {
    // In place: the records kept move to the front, in the order they were first seen.
    std::unordered_map<std::string, std::size_t> indexByKey;
    indexByKey.reserve(installations.size());
    std::size_t kept = 0;
    for (std::size_t read = 0; read < installations.size(); ++read) {
        AppInstallation& installation = installations[read];
        std::string key = duplicateKey(installation);
        const auto found = indexByKey.find(key);
        if (found == indexByKey.end()) {
            // Stores the slot the record ends up in, not the index it was read from, because later
            // duplicates are compared with that slot.
            indexByKey.emplace(std::move(key), kept);
            // Until the first duplicate both indexes are equal, and the test avoids moving a
            // record onto itself.
            if (read != kept) installations[kept] = std::move(installation);
            ++kept;
        } else if (preferredDuplicate(installation, installations[found->second])) {
            // The winner takes over the loser's slot, so the map stays valid and the order of
            // first sight is kept.
            installations[found->second] = std::move(installation);
        }
    }
    // What lies past the kept records has been moved from or has lost, so it is cut off.
    installations.erase(installations.begin() + static_cast<std::ptrdiff_t>(kept), installations.end());
    return installations;
}

// Each rule decides only when the ones before it tie. A full tie answers false, which leaves the
// incumbent in place.
bool AppDiscoveryService::preferredDuplicate(const AppInstallation& candidate, const AppInstallation& incumbent) {
    const int order = VersionComparator::compare(candidate.currentVersion, incumbent.currentVersion);
    if (order != 0) return order > 0;
    if (candidate.lastModifiedDate != incumbent.lastModifiedDate)
        return candidate.lastModifiedDate > incumbent.lastModifiedDate;

    const bool candidateInApplications = inMainApplicationsFolder(candidate.installLocation);
    const bool incumbentInApplications = inMainApplicationsFolder(incumbent.installLocation);
    if (candidateInApplications != incumbentInApplications) return candidateInApplications;

    const std::string candidatePath = urlPathText(candidate.installLocation);
    const std::string incumbentPath = urlPathText(incumbent.installLocation);
    // Overlapping scan folders can deliver the same bundle twice; neither copy is better then.
    if (candidatePath == incumbentPath) return false;
    return canonicalCompare(candidatePath, incumbentPath) < 0;
}

}  // namespace tandrel
