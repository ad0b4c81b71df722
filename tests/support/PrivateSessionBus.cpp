#include "support/PrivateSessionBus.h"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "support/RelaunchFixture.h"

namespace tandrel::test {

namespace fs = std::filesystem;

PrivateSessionBus::PrivateSessionBus() {
    const fs::path daemon = "/usr/bin/dbus-daemon";
    if (!fs::exists(daemon)) {
        failure_ = daemon.string() + " is not installed (scripts/install-deps.sh installs it)";
        return;
    }
    const fs::path socket = dir_ / "bus";
    address_ = "unix:path=" + socket.string();
    daemon_ = spawnProcess({daemon.string(), "--session", "--nofork", "--nopidfile", "--address=" + address_},
                           {"PATH=/usr/bin:/bin"}, dir_ / "dbus-daemon.log");
    // Real time only bounds a start that never happens.
    for (int i = 0; i < 300 && !fs::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!fs::exists(socket)) failure_ = "the private D-Bus session bus did not start: " + readFile(dir_ / "dbus-daemon.log");
}

PrivateSessionBus::~PrivateSessionBus() {
    if (daemon_ <= 0) return;
    ::kill(daemon_, SIGTERM);
    int status = 0;
    ::waitpid(daemon_, &status, 0);
}

}  // namespace tandrel::test
