/*
 * Turns the facts of a finished App Store or Homebrew transaction into one evidence value. Each
 * factory takes its identifier from the matching text function and puts the matching receipt type
 * beside it, so source, identifier prefix and receipt agree. Equal App Store arguments give equal
 * evidence, while each Homebrew call draws a new UUID and so gives a distinct record.
 */
#include "operations/SourceTransactionEvidence.h"

#include <utility>

#include "base/Text.h"

namespace tandrel {

// Product 42 gives "appstore:42:" followed by the session UUID; lower-casing makes the result
// independent of the letter case that text() uses.
std::string appStoreTransactionIdentifier(std::uint64_t productIdentifier, const Uuid& driverSessionIdentifier) {
    return "appstore:" + std::to_string(productIdentifier) + ":" + toLower(driverSessionIdentifier.text());
}

std::string homebrewTransactionIdentifier(std::string_view token, const Uuid& uuid) {
    return "homebrew:" + std::string(token) + ":" + toLower(uuid.text());
}

SourceTransactionEvidence SourceTransactionEvidence::appStore(const Uuid& operationID,
                                                              UpdateCandidateFingerprint candidateFingerprint,
                                                              std::uint64_t productIdentifier,
                                                              const Uuid& driverSessionIdentifier, double completedAt) {
    return {operationID,
            std::move(candidateFingerprint),
            SourceIdentifier::appStore(),
            appStoreTransactionIdentifier(productIdentifier, driverSessionIdentifier),
            AppStoreTransactionReceipt{productIdentifier, driverSessionIdentifier},
            completedAt};
}

SourceTransactionEvidence SourceTransactionEvidence::homebrew(const Uuid& operationID,
                                                              UpdateCandidateFingerprint candidateFingerprint,
                                                              HomebrewTransactionReceipt receipt, double completedAt) {
    // Reads the token while the receipt still owns it; the return statement moves the receipt
    // away.
    std::string identifier = homebrewTransactionIdentifier(receipt.token, Uuid::random());
    return {operationID,     std::move(candidateFingerprint), SourceIdentifier::homebrew(), std::move(identifier),
            std::move(receipt), completedAt};
}

}  // namespace tandrel
