/*
 * Builds application rows and fakes the engine and workspace that an application list talks to.
 * The row builders take a row by value and return a changed copy, so they nest: a base row from
 * listRow goes through the others in turn. FakeListEngine serves whatever rows and states a test
 * puts in its fields, and both fakes write requests down without carrying them out. ListServices
 * joins the fakes with settings kept in a temporary folder.
 */
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/list/AppListEngine.h"
#include "app/list/AppWorkspace.h"
#include "base/Clock.h"
#include "base/MainExecutor.h"
#include "base/WorkerPool.h"
#include "platform/UserDefaults.h"
#include "settings/AppState.h"
#include "settings/PreferencesStore.h"
#include "support/ModelFixtures.h"
#include "support/TempDir.h"

namespace tandrel::test {

// A row named `name` at "/Applications/<name>.app", up to date with a candidate of its own version.
inline AppWithUpdate listRow(const std::string& name, std::optional<std::string> provider = std::nullopt,
                             std::string bundle = {}) {
    // The same name gives the same bundle identifier within a run, but std::hash may give other
    // numbers elsewhere, so a test that needs a certain bundle order passes its own.
    if (bundle.empty()) bundle = "com.example." + std::to_string(std::hash<std::string>{}(name));
    AppWithUpdate row;
    row.installation = makeInstallation("1.0", std::nullopt, bundle, "/Applications/" + name + ".app", provider);
    row.installation.name = name;
    row.updateInfo = makeCandidate("1.0");
    row.updateInfo->appInstallationId = row.installation.id;
    row.baseStatus = AppStatus::upToDate;
    return row;
}

inline AppWithUpdate withUpdate(AppWithUpdate row, std::string version = "2.0") {
    // Replaces the whole candidate, so payload entries have to be added after this call, and the
    // installation id it copies has to be final by then.
    row.updateInfo = makeCandidate(std::move(version));
    row.updateInfo->appInstallationId = row.installation.id;
    row.baseStatus = AppStatus::updateAvailable;
    row.baseIsUpdateAvailable = true;
    return row;
}

inline AppWithUpdate withStatus(AppWithUpdate row, AppStatus status) {
    // Leaves updateInfo and baseIsUpdateAvailable alone, so a row that went through withUpdate
    // keeps both.
    row.baseStatus = status;
    return row;
}

inline AppWithUpdate withSlices(AppWithUpdate row, std::optional<BinarySlices> slices) {
    // No value means no identity at all, while empty slices give an identity without an
    // architecture.
    if (!slices) {
        row.installation.identity.reset();
        return row;
    }
    InstalledAppIdentity identity;
    // The path and bundle identifier are copied as they are now; a later change to the
    // installation does not reach them.
    identity.bundlePath = row.installation.installLocation;
    identity.bundleIdentifier = row.installation.bundleIdentifier;
    identity.detectedBinaryArchitectures = *slices;
    row.installation.identity = identity;
    return row;
}

inline AppWithUpdate withBrew(AppWithUpdate row, HomebrewStatus status) {
    row.installation.homebrewStatus = std::move(status);
    return row;
}

inline std::vector<std::string> names(const std::vector<AppWithUpdate>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row.installation.name);
    return out;
}

inline std::vector<std::string> names(const std::vector<const AppWithUpdate*>& rows) {
    std::vector<std::string> out;
    for (const AppWithUpdate* row : rows) out.push_back(row->installation.name);
    return out;
}

class FakeListEngine final : public AppListEngine {
public:
    std::vector<AppWithUpdate> rows;
    // Filled by replaceRows for the length of its emit; setRows announces its change without it.
    std::optional<ReplacedRows> replaced;
    bool initialScanDone = true;
    std::optional<RefreshPhase> phase;
    std::optional<std::string> error;
    std::vector<AppListOperation> operations;

    std::vector<std::string> calls;
    std::vector<std::vector<AppWithUpdate>> updateAllCalls;
    // One recorded request. done is held and not called, so a test ends the adoption itself, with
    // a message or without.
    struct Adoption {
        std::vector<AppInstallation> installations;
        std::map<Uuid, std::string> tokens;
        std::function<void(std::optional<std::string>)> done;
    };
    std::vector<Adoption> adoptions;
    std::vector<AppListOperation> cancelled;
    // The scan stays open until the test calls this. There is one slot, so a second scan
    // overwrites the callback of the first.
    std::function<void()> pendingScanDone;
    // Hands the rows out as one shared value until they change through setRows or replaceRows, as
    // the engine does (by default each derivation gets a copy).
    bool sharesRows = false;
    mutable int recoveryHoldQuestions = 0;  // the list asks once per row it is made with

    void setRows(std::vector<AppWithUpdate> value) {
        rows = std::move(value);
        // Dropped before the emit, so that a listener asking for sharedApps gets the new rows and
        // not the earlier value.
        shared.reset();
        didChange.emit(AppListEngine::Field::apps);
    }

    // Replaces rows where they stand, told as the rows they replaced (as a check batch is).
    void replaceRows(std::vector<std::pair<std::size_t, AppWithUpdate>> changes) {
        ReplacedRows told;
        // Puts the new row in place and keeps the old one with its position. Positions are not
        // checked and must lie within rows; if one comes twice, its second entry holds the first
        // replacement.
        for (auto& [position, row] : changes) told.emplace_back(position, std::exchange(rows[position], std::move(row)));
        shared.reset();
        replaced = std::move(told);
        didChange.emit(AppListEngine::Field::apps);
        // A listener has to read replacedRows during the emit; if it stayed set, the next change
        // through setRows would look like a replacement of these rows.
        replaced.reset();
    }

    const std::vector<AppWithUpdate>& apps() const override { return rows; }
    // Takes the rows as the shared value now (after `rows` was assigned).
    void share() { shared = std::make_shared<const std::vector<AppWithUpdate>>(rows); }
    std::shared_ptr<const std::vector<AppWithUpdate>> sharedApps() const override {
        if (!sharesRows) return AppListEngine::sharedApps();
        // Built once and kept, so callers get the same pointer until setRows or replaceRows drops
        // it. Assigning rows directly does not drop it, hence share.
        if (!shared) shared = std::make_shared<const std::vector<AppWithUpdate>>(rows);
        return shared;
    }
    const std::optional<ReplacedRows>& replacedRows() const override { return replaced; }
    bool hasCompletedInitialScan() const override { return initialScanDone; }
    std::optional<RefreshPhase> refreshPhase() const override { return phase; }
    std::optional<std::string> errorMessage() const override { return error; }
    std::vector<AppListOperation> activeOperations() const override { return operations; }
    std::optional<std::string> recoveryHold(const AppInstallation&) const override {
        ++recoveryHoldQuestions;
        return std::nullopt;
    }
    void performUpdate(const AppWithUpdate& row) override { calls.push_back("performUpdate " + row.installation.name); }
    void updateAll(std::vector<AppWithUpdate> value) override {
        calls.push_back("updateAll");
        updateAllCalls.push_back(std::move(value));
    }
    void adoptWithHomebrew(std::vector<AppInstallation> installations, std::map<Uuid, std::string> tokens,
                           std::function<void(std::optional<std::string>)> done) override {
        calls.push_back("adoptWithHomebrew");
        adoptions.push_back({std::move(installations), std::move(tokens), std::move(done)});
    }
    void refreshUpdate(const AppInstallation& installation) override {
        calls.push_back("refreshUpdate " + installation.name);
    }
    void scanForApps(bool autoCheck, std::function<void()> done) override {
        calls.push_back(autoCheck ? "scanForApps true" : "scanForApps false");
        pendingScanDone = std::move(done);
    }
    void forceManualRefresh() override { calls.push_back("forceManualRefresh"); }
    void checkForUpdates() override { calls.push_back("checkForUpdates"); }
    void cancelOperation(const AppListOperation& operation) override { cancelled.push_back(operation); }

private:
    // Mutable because the const sharedApps fills it on first request.
    mutable std::shared_ptr<const std::vector<AppWithUpdate>> shared;
};

class FakeWorkspace final : public AppWorkspace {
public:
    std::vector<std::string> calls;
    void open(const std::filesystem::path& bundle) override { calls.push_back("open " + bundle.string()); }
    void reveal(const std::filesystem::path& item) override { calls.push_back("reveal " + item.string()); }
    void copyText(const std::string& text) override { calls.push_back("copy " + text); }
    // What openURL reports back; the call is recorded either way.
    bool opensURLs = true;
    bool openURL(const Url& url) override {
        calls.push_back("openURL " + url.absoluteString());
        return opensURLs;
    }
};

// The settings, state and services an application list is built over, on a manual clock.
struct ListServices {
    // Members are built in this order and destroyed in reverse: defaults needs dir, and
    // preferences needs defaults, main and clock, so the folder has to come first and go last.
    TempDir dir;
    ManualMainExecutor main;
    ManualClock clock;
    WorkerPool pool{2};
    UserDefaults defaults{dir / "config", "com.tandrel.pro"};
    std::unique_ptr<PreferencesStore> preferences = [this] {
        PreferencesStore::Options options;
        options.homeFolder = dir / "home";
        // A fixed time, so the wall clock the store is given does not vary between runs.
        options.wallClock = [] { return 1.75e9; };
        return std::make_unique<PreferencesStore>(defaults, main, clock, std::move(options));
    }();
    // Works on the same UserDefaults object as preferences, so both see one set of stored values.
    AppState appState{defaults};
    FakeListEngine engine;
    FakeWorkspace workspace;
};

// The identifiers of every sidebar filter (all of them visible).
inline std::set<std::string> allFilterIds() {
    std::set<std::string> ids;
    for (AppFilter filter : kAllAppFilters) ids.emplace(rawValue(filter));
    return ids;
}

}  // namespace tandrel::test
