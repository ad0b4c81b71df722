#pragma once

#include <optional>
#include <string>
#include <utility>

#include "model/AppWithUpdate.h"

namespace tandrel {

// What revalidating a row's cached candidate with its source ended in: the row as published with
// the confirmed candidate, a failure (the candidate could not be confirmed), or the news that the
// source no longer offers an update.
struct CachedCandidateRefreshOutcome {
    enum class Kind { available, unavailable, noLongerAvailable };

    Kind kind = Kind::noLongerAvailable;
    std::optional<AppWithUpdate> row;                // available
    std::optional<CandidateRefreshFailure> failure;  // unavailable

    bool operator==(const CachedCandidateRefreshOutcome&) const = default;

    static CachedCandidateRefreshOutcome available(AppWithUpdate row) { return {Kind::available, std::move(row), {}}; }
    static CachedCandidateRefreshOutcome unavailable(CandidateRefreshFailure failure) {
        return {Kind::unavailable, {}, std::move(failure)};
    }
    // A sourceUnavailable failure with this detail and no requirement.
    static CachedCandidateRefreshOutcome sourceUnavailable(std::string detail) {
        return unavailable(CandidateRefreshFailure{CandidateRefreshFailureKind::sourceUnavailable, std::move(detail), {}});
    }
    static CachedCandidateRefreshOutcome noLongerAvailable() { return {Kind::noLongerAvailable, {}, {}}; }
};

}  // namespace tandrel
