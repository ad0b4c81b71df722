/*
 * Answers which rollout gates an update source still has to complete. A policy is a map from
 * normalised source key to completed gates, filled by the constructor and read by missingGates,
 * and both pass names through the same normalisation so that spelling differences do not matter.
 * The default policy combines the fixed source list with the full gate set, which itself comes
 * from one table of gates and names.
 */
#include "model/UpdateSourceRolloutPolicy.h"

#include <array>

#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <utility>

#include "base/Text.h"

namespace tandrel {

namespace {

// The single table behind both name conversions and allGates. A gate left out of it would have an
// empty name, could not be parsed, and would not be reported as missing.
constexpr std::array kGates = {
    std::pair{UpdateSourceRolloutGate::typedCandidateAndPlan, std::string_view("typedCandidateAndPlan")},
    std::pair{UpdateSourceRolloutGate::trustAndIdentityMatrix, std::string_view("trustAndIdentityMatrix")},
    std::pair{UpdateSourceRolloutGate::transactionAndRollbackMatrix, std::string_view("transactionAndRollbackMatrix")},
    std::pair{UpdateSourceRolloutGate::cancellationAndFaultStress, std::string_view("cancellationAndFaultStress")},
    std::pair{UpdateSourceRolloutGate::diagnosticHealth, std::string_view("diagnosticHealth")},
    std::pair{UpdateSourceRolloutGate::soakVerification, std::string_view("soakVerification")},
};

// Only the letters, marks and numbers of the text, in any script.
std::string alphanumericScalars(std::string_view text) {
    std::string out;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < length) {
        // Remembers where the character begins, because U8_NEXT moves i past it. A two-byte letter
        // at 3 leaves i at 5, and bytes 3 and 4 are copied unchanged.
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        // U8_NEXT gives a negative value for ill-formed bytes, so the sign is tested before the
        // category lookup and such bytes are dropped.
        if (c >= 0 && (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0)
            out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
    return out;
}

}  // namespace

std::string_view rawValue(UpdateSourceRolloutGate gate) {
    for (const auto& [value, name] : kGates)
        if (value == gate) return name;
    return {};
}

std::optional<UpdateSourceRolloutGate> updateSourceRolloutGate(std::string_view text) {
    for (const auto& [value, name] : kGates)
        if (name == text) return value;
    return std::nullopt;
}

// Keys are normalised on the way in, so identifiers that differ only in case or punctuation share
// one entry. The later gate set replaces the earlier one whole; the two are not merged.
UpdateSourceRolloutPolicy::UpdateSourceRolloutPolicy(const std::vector<UpdateSourceRolloutQualification>& qualifications) {
    for (const UpdateSourceRolloutQualification& qualification : qualifications)
        completedGatesBySource[normalizedSourceKey(qualification.source.rawValue)] = qualification.completedGates;
}

std::set<UpdateSourceRolloutGate> UpdateSourceRolloutPolicy::missingGates(std::string_view source) const {
    const auto found = completedGatesBySource.find(normalizedSourceKey(source));
    std::set<UpdateSourceRolloutGate> missing;
    // The end test comes first, so an unknown source is not dereferenced and gets each gate in
    // turn.
    for (const UpdateSourceRolloutGate gate : allGates())
        if (found == completedGatesBySource.end() || !found->second.contains(gate)) missing.insert(gate);
    return missing;
}

// "App Store" and "app-store" both become "appstore".
std::string UpdateSourceRolloutPolicy::normalizedSourceKey(std::string_view source) {
    return alphanumericScalars(toLower(source));
}

const std::set<UpdateSourceRolloutGate>& UpdateSourceRolloutPolicy::allGates() {
    static const std::set<UpdateSourceRolloutGate> gates = [] {
        std::set<UpdateSourceRolloutGate> all;
        for (const auto& [value, name] : kGates) all.insert(value);
        return all;
    }();
    return gates;
}

// Adding a source here grants it the full gate set in the default policy; a source left out is
// reported as missing them all.
const std::vector<SourceIdentifier>& UpdateSourceRolloutPolicy::qualifiedSources() {
    static const std::vector<SourceIdentifier> sources = {
        SourceIdentifier::appStore(),     SourceIdentifier::sparkle(), SourceIdentifier::homebrew(),
        SourceIdentifier::googleUpdate(), SourceIdentifier::custom(),  SourceIdentifier::github(),
        SourceIdentifier::unknownFallback(), SourceIdentifier::selfUpdate(),
    };
    return sources;
}

const UpdateSourceRolloutPolicy& UpdateSourceRolloutPolicy::defaultPolicy() {
    // The initialiser calls the two functions above, whose own statics are built on that first
    // call, so no start-up order between them matters.
    static const UpdateSourceRolloutPolicy policy = [] {
        std::vector<UpdateSourceRolloutQualification> qualifications;
        for (const SourceIdentifier& source : qualifiedSources()) qualifications.push_back({source, allGates()});
        return UpdateSourceRolloutPolicy(qualifications);
    }();
    return policy;
}

}  // namespace tandrel
