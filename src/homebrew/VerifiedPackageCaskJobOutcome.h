#pragma once

#include <string>

namespace tandrel {

// How a verified package-cask update that the Homebrew job manager routed to the program ended.
struct VerifiedPackageCaskJobOutcome {
    enum class Status { succeeded, failed, cancelled };

    std::string token;
    Status status = Status::failed;
    std::string message;

    bool operator==(const VerifiedPackageCaskJobOutcome&) const = default;
};

}  // namespace tandrel
