#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/RunningApplications.h"

namespace tandrel {

// The workspace's open of an application bundle: the application is started (or, when it already
// runs, found) and handed back as a running application.
class ApplicationOpening {
public:
    virtual ~ApplicationOpening() = default;
    // The running application; none when it was started but no longer runs by the time it is
    // looked for; an error sentence when the bundle could not be opened.
    virtual std::expected<std::optional<RunningApplication>, std::string> openApplication(
        const std::filesystem::path& bundle, std::stop_token stop) = 0;
};

// Opens through the platform tools' `open`, which starts the bundle's executable detached (not a
// child of this program), then finds the process among the running applications by its bundle.
class OpenToolApplicationOpener final : public ApplicationOpening {
public:
    OpenToolApplicationOpener(std::filesystem::path openTool, const RunningApplicationControlling& running)
        : openTool_(std::move(openTool)), running_(running) {}

    std::expected<std::optional<RunningApplication>, std::string> openApplication(const std::filesystem::path& bundle,
                                                                                  std::stop_token stop) override;

private:
    std::filesystem::path openTool_;
    const RunningApplicationControlling& running_;
};

}  // namespace tandrel
