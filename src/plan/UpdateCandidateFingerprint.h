#pragma once

#include <compare>
#include <string>

namespace tandrel {

// A typed candidate's fingerprint: 64 lower-case hexadecimal digits of SHA-256 over the
// candidate's fields other than its identifier. Stored in JSON as the text alone.
struct UpdateCandidateFingerprint {
    std::string rawValue;

    auto operator<=>(const UpdateCandidateFingerprint&) const = default;
};

}  // namespace tandrel
