#pragma once

#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>

#include "base/Uuid.h"

namespace tandrel {

class AppUpdateOperation;
class ApplicationOpening;
class Clock;
class RunningApplicationControlling;

// Starts an application again from its updated bundle after its update completed (it was running
// when the update was asked for), checks that the process that came up is the updated
// application at the expected place, and tells start-up recovery that the relaunch was verified,
// which lets the last-known-good backup age out (for an application that was not running, the
// accepted installation is acknowledged instead). Every result goes to the operation's log; nothing
// is retried, no dialog is shown, the operation's state is not changed.
class UpdateRelauncher {
public:
    // Records a verified relaunch (operation id, bundle identifier, the running application's
    // bundle, time in seconds since 1970); true when it was recorded. Callable from any thread.
    using AcknowledgeVerifiedRelaunch =
        std::function<bool(const Uuid&, const std::string&, const std::filesystem::path&, double)>;

    static constexpr double kSettleSeconds = 1.5;
    static constexpr double kConfirmSeconds = 2.0;

    UpdateRelauncher(ApplicationOpening& opener, const RunningApplicationControlling& running, Clock& clock,
                     std::function<double()> wallClock, AcknowledgeVerifiedRelaunch acknowledge);

    // The bundle to open: the verified updated location when there is one, else the installation's
    // recorded location. Main thread (reads the operation's variables).
    static std::filesystem::path bundleToOpen(const AppUpdateOperation& operation);

    // Waits 1.5 s, opens `bundle`, waits 2 s, verifies the running application (still running,
    // the installation's bundle identifier, the same resolved bundle path) and acknowledges it.
    // Blocks for at least 1.5 s: call it on a worker thread. A stop ends the first wait early; a
    // stop during the second wait ends the relaunch with the could-not-relaunch warning.
    void relaunch(AppUpdateOperation& operation, const std::filesystem::path& bundle, std::stop_token stop = {});
    // An updated application that was not running: the update's own check after the install
    // stands for the relaunch, so its backup ages out on the same schedule. Any thread; an
    // update without a recovery record (nothing to acknowledge) is left alone.
    void acknowledgeVerifiedInstall(AppUpdateOperation& operation, const std::filesystem::path& bundle);

private:
    ApplicationOpening& opener_;
    const RunningApplicationControlling& running_;
    Clock& clock_;
    std::function<double()> wallClock_;
    AcknowledgeVerifiedRelaunch acknowledge_;
};

}  // namespace tandrel
