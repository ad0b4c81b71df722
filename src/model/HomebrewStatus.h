#pragma once

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/JsonError.h"

namespace tandrel {

// One cask that could take over ("adopt") an application that Homebrew does not manage yet.
struct HomebrewAdoptionCandidate {
    std::string caskToken;
    std::string caskVersion;
    std::optional<std::string> name;
    std::optional<std::string> homepage;  // as the catalogue gives it, not parsed

    bool operator==(const HomebrewAdoptionCandidate&) const = default;

    void toJson(JsonWriter& writer) const;
    static std::expected<HomebrewAdoptionCandidate, JsonError> fromJson(const JsonReader& reader);
};

// An installed application's relation to Homebrew. Stored as one case key holding its payload:
// {"adopted":{"caskToken":…}}, {"eligibleForAdoption":{"caskToken":…,"caskVersion":…}},
// {"multipleAdoptionCandidates":{"_0":[…]}}, {"notSupported":{}}, {"unknown":{}}.
struct HomebrewStatus {
    struct Adopted {
        std::string caskToken;
        bool operator==(const Adopted&) const = default;
    };
    struct EligibleForAdoption {
        std::string caskToken;
        std::string caskVersion;
        bool operator==(const EligibleForAdoption&) const = default;
    };
    struct MultipleAdoptionCandidates {
        std::vector<HomebrewAdoptionCandidate> candidates;
        bool operator==(const MultipleAdoptionCandidates&) const = default;
    };
    struct NotSupported {
        bool operator==(const NotSupported&) const = default;
    };
    struct Unknown {
        bool operator==(const Unknown&) const = default;
    };
    using Value = std::variant<Adopted, EligibleForAdoption, MultipleAdoptionCandidates, NotSupported, Unknown>;

    Value value = Unknown{};

    static HomebrewStatus adopted(std::string caskToken) { return {Adopted{std::move(caskToken)}}; }
    static HomebrewStatus eligibleForAdoption(std::string caskToken, std::string caskVersion) {
        return {EligibleForAdoption{std::move(caskToken), std::move(caskVersion)}};
    }
    static HomebrewStatus multipleAdoptionCandidates(std::vector<HomebrewAdoptionCandidate> candidates) {
        return {MultipleAdoptionCandidates{std::move(candidates)}};
    }
    static HomebrewStatus notSupported() { return {NotSupported{}}; }
    static HomebrewStatus unknown() { return {Unknown{}}; }

    bool isAdopted() const { return std::holds_alternative<Adopted>(value); }

    // The token of adopted or eligibleForAdoption, or of the only candidate of a one-element list.
    std::optional<std::string> caskToken() const;

    bool operator==(const HomebrewStatus&) const = default;

    void toJson(JsonWriter& writer) const;
    static std::expected<HomebrewStatus, JsonError> fromJson(const JsonReader& reader);
};

}  // namespace tandrel
