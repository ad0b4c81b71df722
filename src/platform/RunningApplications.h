#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tandrel {

// One running application: a process whose executable lies directly in the
// "Contents/MacOS" folder of a folder named "*.app".
struct RunningApplication {
    pid_t processIdentifier = 0;
    std::filesystem::path bundleURL;
    std::filesystem::path executableURL;
    std::optional<std::string> bundleIdentifier;  // CFBundleIdentifier of the bundle's Info.plist

    bool operator==(const RunningApplication&) const = default;
};

// The desktop's running applications and their quit requests.
class RunningApplicationControlling {
public:
    virtual ~RunningApplicationControlling() = default;
    // In ascending process identifier order.
    virtual std::vector<RunningApplication> runningApplications() const = 0;
    // The polite quit request (SIGTERM); true when it was delivered. Refused (false) when the
    // process no longer runs the listed executable.
    virtual bool terminate(const RunningApplication& application) = 0;
    // The forced quit (SIGKILL), with the same guard.
    virtual bool forceTerminate(const RunningApplication& application) = 0;
};

// Running applications read from /proc (`<proc>/<pid>/exe`); a process that has ended, a zombie
// included, is not running.
class ProcRunningApplications final : public RunningApplicationControlling {
public:
    explicit ProcRunningApplications(std::filesystem::path procRoot = "/proc");

    std::vector<RunningApplication> runningApplications() const override;
    bool terminate(const RunningApplication& application) override;
    bool forceTerminate(const RunningApplication& application) override;

    // The application an executable belongs to: the bundle when it lies in
    // "<name>.app/Contents/MacOS/", else none.
    static std::optional<std::filesystem::path> applicationBundle(const std::filesystem::path& executable);

private:
    bool signal(const RunningApplication& application, int signalNumber);

    std::filesystem::path procRoot_;
};

}  // namespace tandrel
