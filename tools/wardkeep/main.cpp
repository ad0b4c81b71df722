// Wardkeep, the privileged helper daemon. systemd starts it on the first connection to its
// socket (or it binds the configured socket itself) and it runs until it is stopped.
//
//   com.tandrel.pro.Wardkeep [--config <file>]
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <string_view>

#include "DaemonLog.h"
#include "WardkeepConfiguration.h"
#include "WardkeepListener.h"
#include "WardkeepPeerValidator.h"
#include "Wardkeep.h"
#include "base/Clock.h"
#include "platform/CodeSigningAnchors.h"
#include "platform/RunningCode.h"
#include "shared/WardkeepProtocol.h"

using namespace tandrel;

int main(int argc, char** argv) {
    daemonLog(UpdateLogLevel::info, "Wardkeep daemon starting");
    std::filesystem::path file = kWardkeepConfigurationPath;
    bool required = false;
    if (argc == 3 && std::string_view(argv[1]) == "--config") {
        file = argv[2];
        required = true;
    } else if (argc != 1) {
        daemonLog(UpdateLogLevel::error, "Usage: com.tandrel.pro.Wardkeep [--config <file>]");
        return 64;
    }
    auto configuration = loadWardkeepConfiguration(file, required);
    if (!configuration) {
        daemonLog(UpdateLogLevel::error, configuration.error());
        return 78;
    }
    CodeSigningAnchors anchors = CodeSigningAnchors::production();
    if (!configuration->anchorFiles.empty()) {
        auto configured = CodeSigningAnchors::fromFiles(configuration->anchorFiles);
        if (!configured) {
            daemonLog(UpdateLogLevel::error, configured.error());
            return 78;
        }
        anchors = std::move(*configured);
    }
    if (::chdir("/") != 0) return 71;
    auto socket = WardkeepListener::openSocket(configuration->socketPath);
    if (!socket) {
        daemonLog(UpdateLogLevel::error, socket.error());
        return 71;
    }
    // SIGTERM (systemd stopping the daemon) and SIGINT are taken by one thread, which logs the
    // stop and ends the daemon with status 0. Threads made from here on inherit the blocked mask;
    // the tools the daemon starts get an empty one.
    sigset_t stopping;
    sigemptyset(&stopping);
    sigaddset(&stopping, SIGTERM);
    sigaddset(&stopping, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
    const auto administratorGroup = configuration->layout.administratorGroup;
    // systemd may start the daemon in a mount namespace of its own (read-only system folders, a
    // private /tmp): clients must then see what the process that started it sees, the host.
    const RunningCode::View reference = RunningCode::referenceView(::getppid());
    if (reference.separate)
        daemonLog(UpdateLogLevel::info, "Sandboxed in a mount namespace of its own; clients are checked in the host's view");
    WardkeepListener listener(std::move(*socket), configuration->layout,
                              WardkeepPeerValidator(std::move(anchors), administratorGroup, reference), BootClock::shared());
    std::thread stopper([stopping] {
        int signal = 0;
        while (::sigwait(&stopping, &signal) != 0) {
        }
        daemonLog(UpdateLogLevel::info, "Wardkeep daemon stopping (signal " + std::to_string(signal) + ")");
        Wardkeep::endEveryCommand();
        std::_Exit(0);
    });
    daemonLog(UpdateLogLevel::info, "Listening for the program on " + std::string(kWardkeepServiceName));
    listener.run();
    // The listener failed: stop the same way.
    ::pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    return 0;
}
