#pragma once

#include <functional>
#include <stop_token>
#include <string>

#include "homebrew/VerifiedPackageCaskJobOutcome.h"

namespace tandrel {

// The job manager's way to the program's verified installer: run the update of one cask token,
// or cancel it. Both block the calling (job) thread until done; neither is called on the main thread.
struct VerifiedPackageCaskJobHandler {
    std::function<VerifiedPackageCaskJobOutcome(const std::string& token, std::stop_token stop)> execute;
    std::function<void(const std::string& token)> cancel;
};

}  // namespace tandrel
