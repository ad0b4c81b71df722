/*
 * Starts an application through the `open` tool and then looks it up among the running
 * applications. The tool's own exit says nothing about which process was started, so the result
 * comes from comparing bundle paths after it has ended.
 */
#include "platform/ApplicationOpener.h"

#include <chrono>

#include "base/Subprocess.h"
#include "base/Text.h"

namespace tandrel {

namespace {

// Falls back to a purely textual clean-up when the path cannot be resolved, so a comparison can
// still be made.
std::filesystem::path resolved(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::path result = std::filesystem::weakly_canonical(path, error);
    return error ? path.lexically_normal() : result;
}

}  // namespace

std::expected<std::optional<RunningApplication>, std::string> OpenToolApplicationOpener::openApplication(
    const std::filesystem::path& bundle, std::stop_token stop) {
    SubprocessRequest request;
    request.executable = openTool_.string();
    request.arguments = {bundle.string()};
    request.standardOutputCap = 64 * 1024;
    request.standardErrorCap = 64 * 1024;
    request.capEndsGroup = false;
    request.timeout = std::chrono::seconds(30);
    const auto result = runSubprocess(request, stop);
    if (!result) return std::unexpected(result.error().message);
    if (result->cancelled) return std::unexpected(std::string("The relaunch was cancelled."));
    if (result->timedOut) return std::unexpected(std::string("The application did not open in time."));
    if (result->exitCode != 0) {
        std::string message = trimWhitespace(result->standardError);
        // The tool's own prefix is dropped, so "open: No such file" is reported as "No such file".
        if (message.starts_with("open: ")) message.erase(0, 6);
        return std::unexpected(message.empty() ? "The application " + bundle.string() + " could not be opened."
                                               : message);
    }
    // Both sides are resolved, so a bundle opened through a symbolic link still matches the
    // process's real location.
    const std::filesystem::path wanted = resolved(bundle);
    for (const RunningApplication& application : running_.runningApplications())
        if (resolved(application.bundleURL) == wanted) return application;
    return std::optional<RunningApplication>();
}

}  // namespace tandrel
