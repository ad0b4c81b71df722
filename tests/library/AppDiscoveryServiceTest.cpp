/*
 * Tests bundle discovery on folder trees written to a temporary directory, and the enumeration,
 * duplicate preference and duplicate key rules through direct static calls. The whole-scan tests
 * set the scan paths, run the service on a worker pool and compare the installations by name, so
 * the order of the list does not matter. Options passed to the service replace its outside
 * dependencies: a fixed architecture answer, a fake cask index, or a bundle reader. That reader
 * holds its calls at a gate until enough overlap, which makes the limit on parallel reads
 * measurable.
 */
#include "library/AppDiscoveryService.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "support/BundleBuilder.h"
#include "support/LibraryFakes.h"
#include "support/LogRecorder.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::BundleBuilder;

class NoToolsAccess final : public AppBundleAccess {
public:
    // Gives one fixed answer without touching the path, the property list or the stop token, so no
    // result depends on the executables in the test bundles.
    BinarySlices executableArchitectures(const fs::path&, const PropertyList&, std::stop_token) const override { return {true, true}; }
};

AppDiscoveryService::Options noToolsOptions() {
    AppDiscoveryService::Options options;
    options.access = std::make_shared<NoToolsAccess>();
    return options;
}

// A repeated name fails the test but does not stop it: emplace keeps the first installation, and
// the map is still returned.
std::map<std::string, AppInstallation> byName(const std::vector<AppInstallation>& installations) {
    std::map<std::string, AppInstallation> result;
    for (const auto& installation : installations) {
        EXPECT_TRUE(result.emplace(installation.name, installation).second) << "twice: " << installation.name;
    }
    return result;
}

// The set hides repeated names, so uniqueness has to be checked with byName or by the size of the
// list.
std::set<std::string> namesOf(const std::vector<AppInstallation>& installations) {
    std::set<std::string> names;
    for (const auto& installation : installations) names.insert(installation.name);
    return names;
}

// Sets access and modification time alike, on the entry itself rather than on a link's target. The
// ASSERT returns only from this helper, so the calling test carries on after a failure.
void setModificationTime(const fs::path& path, std::chrono::seconds sinceEpoch) {
    const timespec times[2] = {{sinceEpoch.count(), 0}, {sinceEpoch.count(), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(AppDiscoveryService, FindsTheApplicationsOfTwoFoldersAndNoOthers) {
    test::TempDir dir;
    const fs::path system = dir / "Applications";
    const fs::path user = dir / "home/Applications";

    // The helper app nested inside Alpha.app must not be listed: the search does not descend into
    // a bundle it has found.
    BundleBuilder(system).name("Alpha").bundleIdentifier("com.example.alpha").version("2.0")
        .file("Contents/Helpers/Nested.app/Contents/Info.plist", "<plist/>").write();
    BundleBuilder(system / "Utilities").name("Beta").bundleIdentifier("com.example.beta").write();
    BundleBuilder(system).folderName(".Hidden.app").bundleIdentifier("com.example.hidden").write();
    BundleBuilder(system / ".cache").name("InHiddenFolder").bundleIdentifier("com.example.inhidden").write();
    BundleBuilder(system / "Games").name("Game1").bundleIdentifier("com.example.game1").write();
    // Lost together with Games, because the exclusion is matched as a substring and "…/Games" also
    // occurs in "…/Games Extra".
    BundleBuilder(system / "Games Extra").name("Game2").bundleIdentifier("com.example.game2").write();
    BundleBuilder(system / "Kit.framework/Versions/A").name("InPackage").bundleIdentifier("com.example.pkg").write();
    // The upper-case extension is not accepted as an application, yet the folder is not searched
    // either, so Inner.app stays out of the raw count below.
    BundleBuilder(system).folderName("Shouting.APP").bundleIdentifier("com.example.shouting")
        .file("Contents/Inner.app/Contents/Info.plist", "<plist/>").write();
    // Without an Info.plist the bundle is still enumerated and counted as raw. It drops out later,
    // when it is read.
    BundleBuilder(system).name("Broken").noInfoPlist().write();
    BundleBuilder(dir / "elsewhere").name("Linked").bundleIdentifier("com.example.linked").write();
    fs::create_directory_symlink(dir / "elsewhere", system / "Link");  // a linked folder is not followed

    // The identifier differs from the first Alpha only in case, so the two collapse only if
    // identifiers are compared without regard to case.
    BundleBuilder(user).name("Alpha").bundleIdentifier("COM.EXAMPLE.ALPHA").version("2.1").write();  // newer copy
    BundleBuilder(user).name("Delta").bundleIdentifier("com.example.delta").write();
    // Equal versions: the later modification date wins.
    const auto epsilonOld = BundleBuilder(system).name("Epsilon").bundleIdentifier("com.example.epsilon").write();
    const auto epsilonNew = BundleBuilder(user).name("Epsilon").bundleIdentifier("com.example.epsilon").write();
    // The times are set after both bundles are complete, since writing into a folder would change
    // its modification time again.
    setModificationTime(epsilonOld, 1'700'000'000s);
    setModificationTime(epsilonNew, 1'700'000'100s);
    // Release lines: both editions stay; a version without the token collapses by identifier.
    BundleBuilder(user).name("Tool 2023.1").bundleIdentifier("com.example.tool").version("2023.1.4").write();
    BundleBuilder(user).name("Tool 2024.1").bundleIdentifier("com.example.tool").version("2024.1").write();

    WorkerPool pool(8);
    auto caskIndex = std::make_shared<test::FakeHomebrewCaskIndex>();
    auto options = noToolsOptions();
    options.evidence.homebrewCaskIndex = caskIndex;
    AppDiscoveryService service(pool, dir / "home", options);
    // The defaults have to be checked before setScanPaths replaces them. Replacing them also keeps
    // the machine's real /Applications out of the scan.
    EXPECT_EQ(service.scanPaths(), (std::vector<fs::path>{"/Applications", dir / "home/Applications"}));

    service.setScanPaths({system, user, system, dir / "missing"});  // one folder twice, one missing
    service.setExcludedPaths({(system / "Games").string()});
    // Must exist before discover() runs, so that the messages of the scan are recorded.
    test::LogRecorder log;
    const auto found = service.discover();

    // The system folder gives 3 readable bundles and is scanned twice, the user folder gives 5.
    // These 11 installations collapse to 6: Alpha, Beta and Epsilon lose their extra copies, while
    // the two Tool editions have different keys.
    EXPECT_EQ(namesOf(found),
              (std::set<std::string>{"Alpha", "Beta", "Delta", "Epsilon", "Tool 2023.1", "Tool 2024.1"}));
    const auto apps = byName(found);
    EXPECT_EQ(apps.at("Alpha").installLocation, user / "Alpha.app");
    EXPECT_EQ(apps.at("Alpha").currentVersion, "2.1");
    EXPECT_EQ(apps.at("Epsilon").installLocation, epsilonNew);
    EXPECT_EQ(apps.at("Beta").installLocation, system / "Utilities/Beta.app");

    // The ownership pass ran over the de-duplicated list.
    EXPECT_EQ(caskIndex->loads(), std::vector<bool>{false});
    EXPECT_EQ(caskIndex->questions().size(), found.size());

    const auto messages = log.messages("AppDiscovery");
    // The four raw bundles are Alpha, Beta, Broken and Epsilon. The line is expected twice because
    // a folder listed twice is scanned twice, and only the results are de-duplicated.
    const std::string systemLine = "ScanDirectory found 4 raw .app bundles at " + system.string();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), systemLine), 2) << ::testing::PrintToString(messages);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Skipped Broken.app because of plist parsing failure"), 2);
    // A scan path that does not exist is passed over without a message.
    for (const auto& message : messages) EXPECT_EQ(message.find("missing"), std::string::npos) << message;

    // No scan paths: nothing found, and the cask index is still loaded.
    service.setScanPaths({});
    EXPECT_TRUE(service.discover().empty());
    // The count is cumulative: one load from the first discover() and one from the empty scan.
    EXPECT_EQ(caskIndex->loads().size(), 2u);
}

TEST(AppDiscoveryService, EnumerationSkipsSystemApplicationsAndTheExcludedSubstring) {
    test::TempDir dir;
    // The folder lies below the temporary directory, so the skip must not depend on the path
    // starting at the root of the file system.
    const fs::path root = dir / "System/Applications";
    BundleBuilder(root).name("Calculator").write();
    EXPECT_TRUE(AppDiscoveryService::collectBundles(root, {}).empty());

    const fs::path folder = dir / "Apps";
    BundleBuilder(folder / "Games").name("X").write();
    BundleBuilder(folder / "Games Extra").name("Y").write();
    BundleBuilder(folder).name("Z").write();
    EXPECT_EQ(AppDiscoveryService::collectBundles(folder, {(folder / "Games").string()}),
              std::vector<fs::path>{folder / "Z.app"});
    // The control for the exclusion above: with no exclusions X, Y and Z are all found, so it was
    // the substring that removed X and Y.
    EXPECT_EQ(AppDiscoveryService::collectBundles(folder, {}).size(), 3u);
}

// Runs `check` as an unprivileged user when the tests run as root (root reads mode-000
// folders), in a child process; true when the check passed.
bool runUnprivileged(const std::function<bool()>& check) {
    if (::geteuid() != 0) return check();
    const pid_t child = ::fork();
    if (child == 0) {
        // The group is dropped first, because setgid would no longer be permitted once the user is
        // unprivileged. Exit code 2 marks a failure to drop privileges and 1 a failed check; both
        // count as not passed.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        ::_exit(check() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(AppDiscoveryService, AnUnreadableFolderDoesNotStopTheScan) {
    test::TempDir dir;
    const fs::path first = dir / "first";
    const fs::path second = dir / "second";
    BundleBuilder(first / "A Locked").name("Secret").bundleIdentifier("com.example.secret").write();
    BundleBuilder(first / "B Open").name("Visible").bundleIdentifier("com.example.visible").write();
    BundleBuilder(first).name("Top").bundleIdentifier("com.example.top").write();
    BundleBuilder(second).name("Hidden").bundleIdentifier("com.example.inlocked").write();
    BundleBuilder(dir / "third").name("Other").bundleIdentifier("com.example.other").write();
    // The unprivileged user must be able to pass through the temporary directory, or even the open
    // folders would be out of reach.
    fs::permissions(dir.path(), fs::perms(0755));
    fs::permissions(first / "A Locked", fs::perms::none);
    // Here a whole scan path is locked, whereas "A Locked" is a subfolder of a readable one. The
    // scan has to survive both.
    fs::permissions(second, fs::perms::none);

    // The pool is created inside the check because threads do not survive a fork. The outcome is
    // returned as a bool, since an expectation that failed in the child would not be recorded in
    // the parent.
    const bool passed = runUnprivileged([&] {
        WorkerPool pool(4);
        AppDiscoveryService service(pool, dir.path(), noToolsOptions());
        service.setScanPaths({first, second, dir / "third"});
        const auto names = namesOf(service.discover());
        return names == std::set<std::string>{"Visible", "Top", "Other"};
    });
    // Access is restored before the result is checked, so that the tree can be listed and removed
    // again.
    fs::permissions(first / "A Locked", fs::perms(0755));
    fs::permissions(second, fs::perms(0755));
    EXPECT_TRUE(passed);
}

// A bundle reader that records how many reads overlap and on how many threads they run. Each
// read waits until `gateAt` reads are in at once (or a generous time has passed), then the gate
// stays open.
class OverlapRecorder {
public:
    explicit OverlapRecorder(std::size_t gateAt) : gateAt_(gateAt) {}

    std::optional<AppInstallation> read(const fs::path& bundle) {
        std::unique_lock lock(mutex_);
        ++active_;
        ++activeByFolder_[bundle.parent_path().string()];
        maxActive_ = std::max(maxActive_, active_);
        maxPerFolder_ = std::max(maxPerFolder_, activeByFolder_[bundle.parent_path().string()]);
        threads_.insert(std::this_thread::get_id());
        // The gate opens once and is never closed again, so later reads pass straight through and
        // each measurement needs a fresh recorder.
        if (active_ >= gateAt_) open_ = true;
        changed_.notify_all();
        // Waiting releases the mutex, which lets other reads enter and be counted. If too few
        // arrive, the wait ends after 10 seconds and the maximum stays too low, so the test fails
        // instead of hanging.
        changed_.wait_for(lock, 10s, [&] { return open_; });
        --active_;
        --activeByFolder_[bundle.parent_path().string()];
        ++reads_;
        // No installation comes back, so discover() is expected to be empty whatever was read.
        return std::nullopt;
    }

    std::size_t maxActive() const { std::lock_guard lock(mutex_); return maxActive_; }
    std::size_t maxPerFolder() const { std::lock_guard lock(mutex_); return maxPerFolder_; }
    std::size_t threads() const { std::lock_guard lock(mutex_); return threads_.size(); }
    std::size_t reads() const { std::lock_guard lock(mutex_); return reads_; }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t gateAt_;
    bool open_ = false;
    std::size_t active_ = 0, maxActive_ = 0, maxPerFolder_ = 0, reads_ = 0;
    std::map<std::string, std::size_t> activeByFolder_;
    std::set<std::thread::id> threads_;
};

// Bare folders with the right extension are enough, because the test replaces the reader and
// nothing looks inside them.
void writeEmptyBundles(const fs::path& folder, int count) {
    for (int i = 0; i < count; ++i) fs::create_directories(folder / ("App" + std::to_string(i) + ".app"));
}

TEST(AppDiscoveryService, AtMostEightBundlesOfOneFolderAreReadAtOnce) {
    test::TempDir dir;
    writeEmptyBundles(dir / "big", 20);
    writeEmptyBundles(dir / "small", 3);
    writeEmptyBundles(dir / "other", 12);
    // More threads than the highest expected overlap of 16, so the bound that shows is the
    // service's and not the pool's.
    WorkerPool pool(24);

    struct Case {
        std::vector<fs::path> folders;
        std::size_t expectedOverlap;  // reads at once over all folders
        std::size_t expectedReads;
    };
    // Each folder contributes the smaller of 8 and its bundle count: 20 gives 8, 3 gives 3, and 20
    // with 12 gives 8 + 8 = 16 overlapping reads out of 32.
    const Case cases[] = {
        {{dir / "big"}, 8, 20},
        {{dir / "small"}, 3, 3},
        {{dir / "big", dir / "other"}, 16, 32},  // folders in parallel, each bounded
    };
    for (const auto& c : cases) {
        // The gate waits for exactly the expected overlap. Since the service is declared later, it
        // is destroyed before the recorder its reader refers to.
        OverlapRecorder recorder(c.expectedOverlap);
        auto options = noToolsOptions();
        options.readBundle = [&](const fs::path& bundle, const AppInstallation*, std::stop_token) {
            return recorder.read(bundle);
        };
        AppDiscoveryService service(pool, dir.path(), options);
        service.setScanPaths(c.folders);
        EXPECT_TRUE(service.discover().empty());
        EXPECT_EQ(recorder.reads(), c.expectedReads);
        EXPECT_EQ(recorder.maxActive(), c.expectedOverlap);
        // With two folders the total is 16, but the bound for each stays min(16, 8) = 8; the small
        // folder reaches only 3.
        EXPECT_EQ(recorder.maxPerFolder(), std::min<std::size_t>(c.expectedOverlap, 8));
        // Reads run on a bounded set of threads, never one per bundle.
        EXPECT_LE(recorder.threads(), 8 * c.folders.size());
    }
}

// All copies share one identifier, and the name comes from the file name without its extension, so
// only location, version and date tell them apart.
AppInstallation copyAt(fs::path location, std::string version, double modified) {
    return AppInstallation::make(std::nullopt, location.stem().string(), "com.example.tool", std::move(version),
                                 std::nullopt, std::move(location), std::nullopt, std::nullopt, std::nullopt,
                                 HomebrewStatus::unknown(), modified, std::nullopt);
}

TEST(AppDiscoveryService, DuplicatePreferenceAndReleaseLineKeys) {
    struct Case {
        const char* name;
        AppInstallation candidate;
        AppInstallation incumbent;
        bool expected;
    };
    const std::string home = "/Users/me/Applications/";
    // The rows fix the order of the criteria: version, then modification date, then a place in
    // /Applications, then the path that sorts first. In "newer version" 2.1 wins despite the
    // earlier date 1 against 5. On a complete tie the incumbent stays, so the answer is false.
    const Case cases[] = {
        {"newer version", copyAt(home + "Tool.app", "2.1", 1), copyAt("/Applications/Tool.app", "2.0", 5), true},
        {"older version", copyAt("/Applications/Tool.app", "2.0", 5), copyAt(home + "Tool.app", "2.1", 1), false},
        {"later date", copyAt(home + "Tool.app", "2.0", 6), copyAt("/Applications/Tool.app", "2.0", 5), true},
        {"earlier date", copyAt("/Applications/Tool.app", "2.0", 4), copyAt(home + "Tool.app", "2.0", 5), false},
        {"in /Applications", copyAt("/Applications/Tool.app", "2.0", 5), copyAt(home + "Tool.app", "2.0", 5), true},
        {"standardised", copyAt("/Applications/./Tool.app", "2.0", 5), copyAt(home + "Tool.app", "2.0", 5), true},
        {"not in /Applications", copyAt(home + "Tool.app", "2.0", 5), copyAt("/Applications/Tool.app", "2.0", 5), false},
        {"path sorts first", copyAt("/Volumes/A/Tool.app", "2.0", 5), copyAt("/Volumes/B/Tool.app", "2.0", 5), true},
        {"path sorts later", copyAt("/Volumes/B/Tool.app", "2.0", 5), copyAt("/Volumes/A/Tool.app", "2.0", 5), false},
        {"same path", copyAt("/Volumes/A/Tool.app", "2.0", 5), copyAt("/Volumes/A/Tool.app", "2.0", 5), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AppDiscoveryService::preferredDuplicate(c.candidate, c.incumbent), c.expected) << c.name;

    struct KeyCase {
        const char* location;
        const char* version;
        const char* expected;
    };
    // A release key needs a four-digit year token in the file name that the version also carries:
    // "Tool 2023.1" with 2023.1.4 gives 2023.1. Version 2024.1 does not match the token 2024.10,
    // and 24.1 or 2024.1a is no token at all. These fall back to the bare identifier, so such
    // copies collapse into one.
    const KeyCase keys[] = {
        {"/Applications/Tool 2023.1.app", "2023.1.4", "com.example.tool:release:2023.1"},
        {"/Applications/Tool 2024.1.app", "2024.1", "com.example.tool:release:2024.1"},
        {"/Applications/Tool 2024.1.app", "5.0", "com.example.tool"},
        {"/Applications/Tool 2024.10.app", "2024.1", "com.example.tool"},
        {"/Applications/Tool  2024.1 .app", "2024.1.2", "com.example.tool:release:2024.1"},
        {"/Applications/Tool 24.1.app", "24.1", "com.example.tool"},
        {"/Applications/.app", "1.0", "com.example.tool"},
        // Digits of any script make a release line, as in the edition's name.
        {"/Applications/Tool \u0662\u0660\u0662\u0664.\u0661.app", "\u0662\u0660\u0662\u0664.\u0661.2",
         "com.example.tool:release:\u0662\u0660\u0662\u0664.\u0661"},
        {"/Applications/Tool 2024.1a.app", "2024.1a", "com.example.tool"},
    };
    for (const auto& k : keys)
        EXPECT_EQ(AppDiscoveryService::duplicateKey(copyAt(k.location, k.version, 0)), k.expected) << k.location;
}

}  // namespace
}  // namespace tandrel
