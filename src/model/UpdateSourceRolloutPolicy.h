#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "model/UpdateCandidate.h"

namespace tandrel {

// The reliability gates an update source must have passed before it may install anything.
// Declaration order is the order of all cases.
enum class UpdateSourceRolloutGate {
    typedCandidateAndPlan,
    trustAndIdentityMatrix,
    transactionAndRollbackMatrix,
    cancellationAndFaultStress,
    diagnosticHealth,
    soakVerification,
};

// The case's name, which is its raw value.
std::string_view rawValue(UpdateSourceRolloutGate gate);
// The gate whose raw value is exactly `text` (case-sensitive), else none.
std::optional<UpdateSourceRolloutGate> updateSourceRolloutGate(std::string_view text);

// What one source has passed.
struct UpdateSourceRolloutQualification {
    SourceIdentifier source;
    std::set<UpdateSourceRolloutGate> completedGates;

    bool operator==(const UpdateSourceRolloutQualification&) const = default;
};

// The built-in record of which source has passed which gate. A constant of the program: never
// stored, never read from disk, defaults or the network. Immutable values, safe to share.
struct UpdateSourceRolloutPolicy {
    // Normalised source key to the gates that source has completed.
    std::map<std::string, std::set<UpdateSourceRolloutGate>> completedGatesBySource;

    UpdateSourceRolloutPolicy() = default;
    // Later qualifications replace earlier ones with the same key.
    explicit UpdateSourceRolloutPolicy(const std::vector<UpdateSourceRolloutQualification>& qualifications);

    // The gates the source has not completed (empty when fully qualified); an unknown key has
    // completed none.
    std::set<UpdateSourceRolloutGate> missingGates(std::string_view source) const;

    // Lower case, then only letters, marks and numbers; may be empty (no fallback).
    static std::string normalizedSourceKey(std::string_view source);

    // Built once on first use (thread-safe), never changed.
    static const std::set<UpdateSourceRolloutGate>& allGates();
    static const std::vector<SourceIdentifier>& qualifiedSources();
    // Every qualified source with every gate.
    static const UpdateSourceRolloutPolicy& defaultPolicy();

    bool operator==(const UpdateSourceRolloutPolicy&) const = default;
};

}  // namespace tandrel
