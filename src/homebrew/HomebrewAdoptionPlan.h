#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "homebrew/BrewJob.h"
#include "model/VersionBranchSelection.h"
#include "homebrew/HomebrewAdoptionService.h"

namespace tandrel {

// The one job that adopts a selection of applications into Homebrew.
struct HomebrewAdoptionPlan {
    BrewJobType jobType = BrewJobType::adoptCask;  // adoptAllCasks unless exactly one token
    std::vector<std::string> tokens;               // one per application, in input order
    std::string command;                           // "brew install --cask --adopt " + the tokens
    std::vector<PendingHomebrewAdoption> pendingAdoptions;

    bool operator==(const HomebrewAdoptionPlan&) const = default;
};

// Why an adoption request queued nothing: a version branch that Homebrew cannot keep, or the
// adoption's own error.
struct HomebrewAdoptionRequestError {
    std::variant<VersionBranchError, HomebrewAdoptionService::AdoptionError> error;

    std::string description() const;
    bool operator==(const HomebrewAdoptionRequestError&) const = default;
};


}  // namespace tandrel
