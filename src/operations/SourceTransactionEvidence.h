#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/Uuid.h"
#include "model/HomebrewCaskReconciliation.h"
#include "model/SourceExecutionPlan.h"
#include "model/UpdateCandidate.h"

namespace tandrel {

// The records that prove an update source's own transaction completed (a Homebrew run, an App
// Store update). Plain values in memory only, compared field by field.

// One brew operation a Homebrew run performed, in the order performed.
struct HomebrewTransactionStep {
    HomebrewOperation operation = HomebrewOperation::upgradeCask;
    std::int32_t exitCode = 0;

    bool operator==(const HomebrewTransactionStep&) const = default;
};

// What a Homebrew run did and what Homebrew reported about the cask afterwards.
struct HomebrewTransactionReceipt {
    std::string token;
    std::vector<HomebrewTransactionStep> steps;
    HomebrewCaskReconciliation reconciliation;

    bool operator==(const HomebrewTransactionReceipt&) const = default;
};

// Which product the App Store updated, and in which driver session.
struct AppStoreTransactionReceipt {
    std::uint64_t productIdentifier = 0;
    Uuid driverSessionIdentifier;

    bool operator==(const AppStoreTransactionReceipt&) const = default;
};

using SourceTransactionReceipt = std::variant<HomebrewTransactionReceipt, AppStoreTransactionReceipt>;

// The proof that a transaction run by the update source itself completed. The identifier is
// "<source word>:<subject>:<lower-case UUID>": "appstore:<product>:<session>" (a function of the
// receipt, checked again when the ledger accepts it) or "homebrew:<token>:<new random UUID>".
struct SourceTransactionEvidence {
    Uuid operationID;
    UpdateCandidateFingerprint candidateFingerprint;
    SourceIdentifier source;
    std::string transactionIdentifier;
    SourceTransactionReceipt receipt;
    double completedAt = 0;  // seconds since 1970

    bool operator==(const SourceTransactionEvidence&) const = default;

    // Evidence of a finished App Store session, made when the session saw it complete.
    static SourceTransactionEvidence appStore(const Uuid& operationID, UpdateCandidateFingerprint candidateFingerprint,
                                              std::uint64_t productIdentifier, const Uuid& driverSessionIdentifier,
                                              double completedAt);
    // Evidence of a finished Homebrew run; every call draws a fresh UUID for the identifier.
    static SourceTransactionEvidence homebrew(const Uuid& operationID, UpdateCandidateFingerprint candidateFingerprint,
                                              HomebrewTransactionReceipt receipt, double completedAt);
};

// "appstore:" + the product identifier in decimal + ":" + the session's UUID in lower case.
std::string appStoreTransactionIdentifier(std::uint64_t productIdentifier, const Uuid& driverSessionIdentifier);
// "homebrew:" + the token unchanged + ":" + the UUID in lower case.
std::string homebrewTransactionIdentifier(std::string_view token, const Uuid& uuid);

}  // namespace tandrel
