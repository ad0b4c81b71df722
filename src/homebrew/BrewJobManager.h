#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "homebrew/BrewJobHistoryRecorder.h"
#include "homebrew/VerifiedPackageCaskJobHandler.h"

namespace tandrel {

// The Homebrew job manager, one per program (the composition root owns it). So far it holds the
// handler that package-cask jobs with a verification profile are routed to; the job queue itself is
// built on top of it.
class BrewJobManager {
public:
    // Replaces the handler (the previous one is released).
    void setVerifiedPackageCaskJobHandler(std::optional<VerifiedPackageCaskJobHandler> handler);
    std::optional<VerifiedPackageCaskJobHandler> verifiedPackageCaskJobHandler() const;

    // Announces every job that ended, on the main thread (the engine observes it).
    BrewJobFinishedNotifications didFinishBrewJob;

private:
    mutable std::mutex mutex_;
    std::optional<VerifiedPackageCaskJobHandler> handler_;
};

}  // namespace tandrel
