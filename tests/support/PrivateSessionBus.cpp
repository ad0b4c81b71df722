/*
 * Runs a dbus-daemon for one test and ends it again. Both constructors set the address to a socket
 * in the temporary folder and differ in the daemon's arguments: the standard session setup or a
 * configuration file written here. start() spawns the daemon and waits for the socket file. A
 * missing daemon or socket is put into failure_ rather than thrown, so callers check failure()
 * before they connect.
 */
#include "support/PrivateSessionBus.h"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "support/RelaunchFixture.h"

namespace tandrel::test {

namespace fs = std::filesystem;

PrivateSessionBus::PrivateSessionBus() {
    address_ = "unix:path=" + (dir_ / "bus").string();
    start({"--session", "--address=" + address_});
}

PrivateSessionBus::PrivateSessionBus(const fs::path& serviceFolder) {
    address_ = "unix:path=" + (dir_ / "bus").string();
    const fs::path config = dir_.write("session.conf", "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                      "<busconfig>\n  <type>session</type>\n  <listen>" + address_ + "</listen>\n"
                      "  <auth>EXTERNAL</auth>\n  <servicedir>" + serviceFolder.string() + "</servicedir>\n"
                      "  <policy context=\"default\">\n    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                      "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n");
    start({"--config-file=" + config.string()});
}

void PrivateSessionBus::start(const std::vector<std::string>& daemonArguments) {
    const fs::path daemon = "/usr/bin/dbus-daemon";
    if (!fs::exists(daemon)) {
        failure_ = daemon.string() + " is not installed (scripts/install-deps.sh installs it)";
        return;
    }
    const fs::path socket = dir_ / "bus";
    std::vector<std::string> arguments{daemon.string()};
    arguments.insert(arguments.end(), daemonArguments.begin(), daemonArguments.end());
    // Without --nofork the daemon would detach, and daemon_ would name a parent that has already
    // ended.
    arguments.insert(arguments.end(), {"--nofork", "--nopidfile"});
    daemon_ = spawnProcess(arguments, {"PATH=/usr/bin:/bin"}, dir_ / "dbus-daemon.log");
    // Real time only bounds a start that never happens.
    for (int i = 0; i < 300 && !fs::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The loop allows 300 rounds of 100 ms, about 30 seconds. daemon_ stays set on this failure,
    // so the destructor still ends the process.
    if (!fs::exists(socket)) failure_ = "the private D-Bus session bus did not start: " + readFile(dir_ / "dbus-daemon.log");
}

PrivateSessionBus::~PrivateSessionBus() {
    // The value is still -1 when nothing was spawned, and kill(-1) would signal every process this
    // user may signal.
    if (daemon_ <= 0) return;
    ::kill(daemon_, SIGTERM);
    int status = 0;
    ::waitpid(daemon_, &status, 0);
}

}  // namespace tandrel::test
