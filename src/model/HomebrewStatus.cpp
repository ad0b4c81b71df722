/*
 * Stores an application's relation to Homebrew as JSON, reads it back, and picks the cask token a
 * status stands for. The variant's active alternative selects both the case key and the payload
 * written under it. Decoding finds the case key first and then builds the status through the
 * matching factory function. Key names and payload shapes must agree in both directions, or
 * statuses already stored no longer load.
 */
#include "model/HomebrewStatus.h"

#include "model/RecordCoding.h"

namespace tandrel {

void HomebrewAdoptionCandidate::toJson(JsonWriter& writer) const {
    writer.set("caskToken", caskToken).set("caskVersion", caskVersion).set("name", name).set("homepage", homepage);
}

std::expected<HomebrewAdoptionCandidate, JsonError> HomebrewAdoptionCandidate::fromJson(const JsonReader& reader) {
    TANDREL_TRY_ASSIGN(caskToken, reader.required<std::string>("caskToken"));
    TANDREL_TRY_ASSIGN(caskVersion, reader.required<std::string>("caskVersion"));
    TANDREL_TRY_ASSIGN(name, reader.optional<std::string>("name"));
    TANDREL_TRY_ASSIGN(homepage, reader.optional<std::string>("homepage"));
    return HomebrewAdoptionCandidate{std::move(caskToken), std::move(caskVersion), std::move(name),
                                     std::move(homepage)};
}

// Several candidates give no token, because none of them has been chosen. An empty list gives none
// either, and the size test keeps front() from being called on it.
std::optional<std::string> HomebrewStatus::caskToken() const {
    if (const auto* adopted = std::get_if<Adopted>(&value)) return adopted->caskToken;
    if (const auto* eligible = std::get_if<EligibleForAdoption>(&value)) return eligible->caskToken;
    if (const auto* multiple = std::get_if<MultipleAdoptionCandidates>(&value))
        if (multiple->candidates.size() == 1) return multiple->candidates.front().caskToken;
    return std::nullopt;
}

void HomebrewStatus::toJson(JsonWriter& writer) const {
    std::visit(
        [&](const auto& payload) {
            using T = std::decay_t<decltype(payload)>;
            // The payload becomes a nested object under the case key, so it needs a writer of its
            // own; taking over the outer date encoding keeps both levels alike.
            JsonWriter inner(writer.dateEncoding());
            if constexpr (std::is_same_v<T, Adopted>) {
                inner.set("caskToken", payload.caskToken);
                writer.set("adopted", std::move(inner).json());
            } else if constexpr (std::is_same_v<T, EligibleForAdoption>) {
                inner.set("caskToken", payload.caskToken).set("caskVersion", payload.caskVersion);
                writer.set("eligibleForAdoption", std::move(inner).json());
            } else if constexpr (std::is_same_v<T, MultipleAdoptionCandidates>) {
                // The list is stored under "_0", the key that fromJson asks for.
                inner.set("_0", payload.candidates);
                writer.set("multipleAdoptionCandidates", std::move(inner).json());
            } else if constexpr (std::is_same_v<T, NotSupported>) {
                writer.set("notSupported", nlohmann::json::object());
            } else {
                // This branch takes whatever alternative is left, which is Unknown. An alternative
                // added to the variant without a branch above would also be stored as "unknown".
                writer.set("unknown", nlohmann::json::object());
            }
        },
        value);
}

std::expected<HomebrewStatus, JsonError> HomebrewStatus::fromJson(const JsonReader& reader) {
    // The switch below relies on the order of these names: "eligibleForAdoption" is second and is
    // handled as case 1. A name added or moved here needs the case numbers changed with it, and
    // "unknown", the last one, is left to default.
    TANDREL_TRY_ASSIGN(found, reader.singleCase({"adopted", "eligibleForAdoption", "multipleAdoptionCandidates",
                                                 "notSupported", "unknown"}));
    const JsonReader& payload = found.payload;
    switch (found.index) {
        case 0: {
            TANDREL_TRY_ASSIGN(token, payload.required<std::string>("caskToken"));
            return adopted(std::move(token));
        }
        case 1: {
            TANDREL_TRY_ASSIGN(token, payload.required<std::string>("caskToken"));
            TANDREL_TRY_ASSIGN(version, payload.required<std::string>("caskVersion"));
            return eligibleForAdoption(std::move(token), std::move(version));
        }
        case 2: {
            TANDREL_TRY_ASSIGN(candidates, payload.required<std::vector<HomebrewAdoptionCandidate>>("_0"));
            return multipleAdoptionCandidates(std::move(candidates));
        }
        case 3: return notSupported();
        default: return unknown();
    }
}

}  // namespace tandrel
