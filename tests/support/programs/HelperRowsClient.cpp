// The privileged helper's rows as a person sees them, for the helper's tests: the Advanced section
// and the first run's setup page, offscreen, over the application's own helper client. The tests
// put this program in a signed bundle so that the real helper daemon answers it.
//
//   helper_rows_client --socket <path> --peer-uid <uid> [--repair] [--patient]
//
// With --patient every wait for the helper's answer is at least a minute, for tests whose helper
// does answer: on a loaded machine the helper's first check of this (large) program can take longer
// than the pages' own five seconds, and such a test is about what the rows say, not how fast.
//
// Without --repair both pages check the helper as they do when shown. With --repair, each page
// then runs its repair: the registration itself is taken as done (it is the desktop's job, not
// the pages'), and the pages' own checks afterwards go to the helper for real.
//
// Prints one JSON line: {"advanced": <the Advanced row's caption>, "setup": <the setup page's
// caption>, "advancedButton", "setupButton", "advancedCommand", "setupCommand" (the command each
// page offers to copy, "" when none)}, or {"failure"} when the pages did not settle.
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QThread>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/preferences/AdvancedSectionModel.h"
#include "base/Clock.h"
#include "base/WorkerPool.h"
#include "helper/WardkeepClient.h"
#include "platform/UserDefaults.h"
#include "settings/PreferencesStore.h"
#include "ui/design/CommandField.h"
#include "ui/onboarding/RequirementsPage.h"
#include "ui/preferences/AdvancedSection.h"
#include "ui/preferences/GlassControls.h"
#include "ui/shell/QtMainExecutor.h"

using namespace tandrel;

namespace {

// The application's helper maintenance, with the registration step taken as succeeded.
class RegisteredHelper final : public HelperMaintenance {
public:
    RegisteredHelper(WardkeepClient& client, double shortestWait)
        : real_(client), client_(client), shortestWait_(shortestWait) {}
    std::expected<void, std::string> verifyConnection(double timeout) override {
        return real_.verifyConnection(std::max(timeout, shortestWait_));
    }
    std::optional<std::string> queryHelperVersion(double timeout) override {
        return real_.queryHelperVersion(std::max(timeout, shortestWait_));
    }
    std::optional<std::string> repairHelper() override {
        client_.invalidateConnection();
        return std::nullopt;
    }
    bool registrationRequiresApproval() const override { return false; }
    DependencyStatus unreachableStatus() override { return real_.unreachableStatus(); }

private:
    WardkeepHelperMaintenance real_;
    WardkeepClient& client_;
    double shortestWait_;
};

bool busy(DependencyStatus::Kind kind) {
    return kind == DependencyStatus::Kind::checking || kind == DependencyStatus::Kind::installing;
}

// Runs the event loop until both helper rows have an outcome (at most two minutes).
bool settle(QApplication& application, const AdvancedSection& advanced, const RequirementsPage& setup) {
    QElapsedTimer elapsed;
    elapsed.start();
    while (elapsed.elapsed() < 120'000) {
        application.processEvents(QEventLoop::AllEvents, 50);
        if (!busy(advanced.helperStatus().kind) && !busy(setup.status(RequirementsPage::Requirement::helper).kind))
            return true;
        QThread::msleep(10);
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.size() < 4 || arguments[0] != "--socket" || arguments[2] != "--peer-uid") {
        std::cerr << "usage: helper_rows_client --socket <path> --peer-uid <uid> [--repair] [--patient]\n";
        return 64;
    }
    const auto given = [&](std::string_view option) {
        return std::find(arguments.begin() + 4, arguments.end(), option) != arguments.end();
    };
    const bool repair = given("--repair");
    const double shortestWait = given("--patient") ? 60 : 0;
    // Offscreen unless a display was chosen (the pictures of the helper's states are taken on one).
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    char folderTemplate[] = "/tmp/helper-rows-XXXXXX";
    if (::mkdtemp(folderTemplate) == nullptr) return 70;
    const std::filesystem::path folder = folderTemplate;
    // The test user has no login session: a runtime folder of this run's own, removed with it,
    // rather than the /tmp/runtime-<user> folder Qt would make and leave behind.
    const std::filesystem::path runtime = folder / "run";
    if (::mkdir(runtime.c_str(), 0700) != 0) return 70;
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    QApplication application(argc, argv);

    WardkeepClientConfiguration configuration;
    configuration.socketPath = arguments[1];
    configuration.expectedPeerUid = static_cast<uid_t>(std::stoul(arguments[3]));
    configuration.registration.isTestHost = true;
    // The bundle this program runs from (Contents/MacOS/<program>), as the program's own is named.
    std::error_code unreadable;
    configuration.registration.mainBundle =
        std::filesystem::read_symlink("/proc/self/exe", unreadable).parent_path().parent_path().parent_path();
    BootClock& clock = BootClock::shared();
    WardkeepClient client(configuration, clock);
    RegisteredHelper helper(client, shortestWait);

    QtMainExecutor main;
    WorkerPool pool(4);
    UserDefaults defaults(folder / "config", "com.tandrel.pro");
    PreferencesStore::Options options;
    options.homeFolder = folder;
    PreferencesStore preferences(defaults, main, clock, options);

    AdvancedServices services{main, pool, clock};
    services.brewProbes = {folder / "bin" / "brew"};
    services.helper = &helper;
    AdvancedSection advanced(services);
    RequirementsPage setup(preferences, services);
    advanced.show();
    setup.show();

    nlohmann::json outcome;
    bool settled = settle(application, advanced, setup);
    if (settled && repair) {
        advanced.startHelperRepair();
        setup.installHelper();
        settled = settle(application, advanced, setup);
    }
    if (!settled) {
        outcome = {{"failure", "the helper rows did not settle"}};
    } else {
        outcome = {{"advanced", advanced.helperRow()->subtitleText()->text()},
                   {"advancedButton", advanced.helperButton()->text().toStdString()},
                   {"setup", setup.caption(RequirementsPage::Requirement::helper)->text().toStdString()},
                   {"setupButton", setup.button(RequirementsPage::Requirement::helper)->text().toStdString()},
                   {"advancedCommand", advanced.helperCommandField()->isVisibleTo(&advanced)
                                           ? advanced.helperCommandField()->command().toStdString()
                                           : std::string()},
                   {"setupCommand", setup.command(RequirementsPage::Requirement::helper)->isVisibleTo(&setup)
                                        ? setup.command(RequirementsPage::Requirement::helper)->command().toStdString()
                                        : std::string()}};
    }
    // TANDREL_HELPER_ROWS_PICTURE: a picture of the Advanced section as it settled, into that file.
    if (const char* picture = std::getenv("TANDREL_HELPER_ROWS_PICTURE"); settled && picture && *picture) {
        advanced.resize(560, advanced.sizeHint().height());
        for (int round = 0; round < 20; ++round) application.processEvents(QEventLoop::AllEvents, 50);
        outcome["picture"] = advanced.grab().save(QString::fromUtf8(picture));
    }
    std::cout << outcome.dump() << std::endl;
    std::error_code error;
    std::filesystem::remove_all(folder, error);
    // The pool's helper calls have ended (both rows settled); leave without waiting on anything else.
    std::_Exit(settled ? 0 : 1);
}
