#include "homebrew/BrewJobManager.h"

namespace tandrel {

void BrewJobManager::setVerifiedPackageCaskJobHandler(std::optional<VerifiedPackageCaskJobHandler> handler) {
    std::optional<VerifiedPackageCaskJobHandler> previous;
    {
        std::lock_guard lock(mutex_);
        previous = std::exchange(handler_, std::move(handler));
    }
}

std::optional<VerifiedPackageCaskJobHandler> BrewJobManager::verifiedPackageCaskJobHandler() const {
    std::lock_guard lock(mutex_);
    return handler_;
}

}  // namespace tandrel
