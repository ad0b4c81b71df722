#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/TempDir.h"

namespace tandrel::test {

// A private D-Bus session bus: a dbus-daemon of its own under a temporary folder, listening on a
// socket there, stopped when this goes out of scope. Nothing of the machine's own buses is used.
class PrivateSessionBus {
public:
    PrivateSessionBus();
    // A bus that starts services on demand only from the D-Bus service files in `serviceFolder`
    // (none of the machine's own).
    explicit PrivateSessionBus(const std::filesystem::path& serviceFolder);
    ~PrivateSessionBus();
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    // Empty when the bus runs; else why it could not start (a test skips with it).
    const std::string& failure() const { return failure_; }
    // The bus's address, as DBUS_SESSION_BUS_ADDRESS gives it.
    const std::string& address() const { return address_; }

private:
    void start(const std::vector<std::string>& daemonArguments);

    TempDir dir_{"tandrel-bus"};
    std::string address_;
    pid_t daemon_ = -1;
    std::string failure_;
};

}  // namespace tandrel::test
