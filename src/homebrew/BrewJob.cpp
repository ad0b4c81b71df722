#include "homebrew/BrewJob.h"

#include <utility>

namespace tandrel {

std::string_view title(BrewJobType type) {
    switch (type) {
        case BrewJobType::upgradeFormula: return "Upgrade Formula";
        case BrewJobType::upgradeAllFormulae: return "Upgrade All Formulae";
        case BrewJobType::upgradeCask: return "Upgrade Cask";
        case BrewJobType::upgradeAllCasks: return "Upgrade All Casks";
        case BrewJobType::adoptCask: return "Adopt with Homebrew";
        case BrewJobType::adoptAllCasks: return "Adopt All with Homebrew";
        case BrewJobType::custom: break;
    }
    return "Custom Command";
}

std::optional<HomebrewOutdatedKind> packageKind(BrewJobType type) {
    switch (type) {
        case BrewJobType::upgradeFormula:
        case BrewJobType::upgradeAllFormulae: return HomebrewOutdatedKind::formula;
        case BrewJobType::upgradeCask:
        case BrewJobType::upgradeAllCasks: return HomebrewOutdatedKind::cask;
        default: return std::nullopt;
    }
}

BrewJob BrewJob::queued(BrewJobType type, std::vector<std::string> targets, std::string command, double now) {
    BrewJob job;
    job.id = Uuid::random();
    job.type = type;
    job.targets = std::move(targets);
    job.command = std::move(command);
    job.status = BrewJobStatus::queued;
    job.createdAt = now;
    job.logFileName = job.id.text() + ".log";
    return job;
}

}  // namespace tandrel
