#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "base/HttpClient.h"
#include "base/JsonError.h"
#include "base/Url.h"
#include "model/CachedUpdateInfoRecord.h"
#include "model/AppInstallation.h"
#include "model/UpdateFailure.h"
#include "model/VersionBranchSelection.h"
#include "model/SourceExecutionPlan.h"
#include "model/TypedPlanError.h"
#include "model/UpdateCandidate.h"
#include "sources/ConfigManager.h"
#include "model/UpdateInfo.h"

namespace tandrel {

// ---- capabilities ----

// What a source can do, as a set of bits. Encodes as its bare integer raw value.
struct SourceCapabilities {
    std::int64_t rawValue = 0;

    static const SourceCapabilities canCheck;
    static const SourceCapabilities canUpdate;
    static const SourceCapabilities canSilentUpdate;
    static const SourceCapabilities requiresAuth;
    static const SourceCapabilities requiresRestart;
    static const SourceCapabilities supportsRollback;
    static const SourceCapabilities hasReleaseNotes;
    static const SourceCapabilities requiresPrivileges;
    static const SourceCapabilities externalUpdate;

    constexpr SourceCapabilities() = default;
    constexpr explicit SourceCapabilities(std::int64_t raw) : rawValue(raw) {}
    // The union of the members listed (an empty list gives the empty set).
    constexpr SourceCapabilities(std::initializer_list<SourceCapabilities> members) {
        for (const auto& member : members) rawValue |= member.rawValue;
    }

    constexpr bool operator==(const SourceCapabilities&) const = default;

    constexpr SourceCapabilities operator|(SourceCapabilities other) const {
        return SourceCapabilities(rawValue | other.rawValue);
    }
    constexpr SourceCapabilities operator&(SourceCapabilities other) const {
        return SourceCapabilities(rawValue & other.rawValue);
    }
    constexpr SourceCapabilities operator^(SourceCapabilities other) const {
        return SourceCapabilities(rawValue ^ other.rawValue);
    }
    // Subtraction: the members of this set that are not in other.
    constexpr SourceCapabilities operator-(SourceCapabilities other) const {
        return SourceCapabilities(rawValue & ~other.rawValue);
    }

    constexpr bool contains(SourceCapabilities member) const {
        return (rawValue & member.rawValue) == member.rawValue;
    }
    constexpr bool isEmpty() const { return rawValue == 0; }
    constexpr bool isSubset(SourceCapabilities other) const { return (rawValue & ~other.rawValue) == 0; }
    constexpr bool isSuperset(SourceCapabilities other) const { return other.isSubset(*this); }
    constexpr bool isDisjoint(SourceCapabilities other) const { return (rawValue & other.rawValue) == 0; }

    // Each reports whether the member was present before the call.
    constexpr bool insert(SourceCapabilities member) {
        const bool present = contains(member);
        rawValue |= member.rawValue;
        return present;
    }
    constexpr bool remove(SourceCapabilities member) {
        const bool present = contains(member);
        rawValue &= ~member.rawValue;
        return present;
    }
    constexpr bool update(SourceCapabilities member) { return insert(member); }

    // "SourceCapabilities[canCheck, canUpdate]": the named members present, lowest bit first;
    // bits above externalUpdate are not named.
    std::string description() const;
};

inline constexpr SourceCapabilities SourceCapabilities::canCheck(std::int64_t{1});
inline constexpr SourceCapabilities SourceCapabilities::canUpdate(std::int64_t{2});
inline constexpr SourceCapabilities SourceCapabilities::canSilentUpdate(std::int64_t{4});
inline constexpr SourceCapabilities SourceCapabilities::requiresAuth(std::int64_t{8});
inline constexpr SourceCapabilities SourceCapabilities::requiresRestart(std::int64_t{16});
inline constexpr SourceCapabilities SourceCapabilities::supportsRollback(std::int64_t{32});
inline constexpr SourceCapabilities SourceCapabilities::hasReleaseNotes(std::int64_t{64});
inline constexpr SourceCapabilities SourceCapabilities::requiresPrivileges(std::int64_t{128});
inline constexpr SourceCapabilities SourceCapabilities::externalUpdate(std::int64_t{256});

// The bare integer; decoding refuses anything that is not a whole number.
void to_json(nlohmann::json& json, const SourceCapabilities& capabilities);
void from_json(const nlohmann::json& json, SourceCapabilities& capabilities);

// ---- provider identities ----

namespace ProviderIdentifier {
inline constexpr std::string_view appStore = "appStore";
inline constexpr std::string_view sparkle = "sparkle";
inline constexpr std::string_view homebrew = "homebrew";
inline constexpr std::string_view googleUpdate = "googleUpdate";
inline constexpr std::string_view custom = "custom";
inline constexpr std::string_view github = "github";
inline constexpr std::string_view unknownFallback = "unknownFallback";
}  // namespace ProviderIdentifier

// The four fixed facts of one provider, set when it is created.
struct ProviderIdentity {
    std::string identifier;
    std::string displayName;
    SourceCapabilities capabilities;
    std::int64_t detectionPriority = 0;

    bool operator==(const ProviderIdentity&) const = default;

    // The seven built-in identities. "Google Update", "Custom", "GitHub" and "Other" are shown in
    // the chosen language; the other three names are never translated.
    static ProviderIdentity appStore();
    static ProviderIdentity sparkle();
    static ProviderIdentity googleUpdate();
    static ProviderIdentity homebrew();
    static ProviderIdentity custom();
    static ProviderIdentity github();
    static ProviderIdentity unknownFallback();
    // The identity of a built-in identifier, or none.
    static std::optional<ProviderIdentity> forIdentifier(std::string_view identifier);
};

// ---- errors ----

// A provider's own failure; its description is what the check pipeline logs and shows.
struct UpdateProviderError {
    enum class Kind {
        detectionFailed,
        checkFailed,
        updateFailed,
        downloadFailed,
        installationFailed,
        unsupportedApp,
        configurationMissing,
        networkError,
        userActionRequired,
        authenticationRequired,
        privilegesRequired,
        cancelled,
    };
    Kind kind;
    // The reason, bundle identifier or key the case carries; for networkError the underlying
    // error's description. Empty for the three cases without payload.
    std::string detail;
    std::optional<Url> url;  // downloadFailed only
    // networkError of a failed transfer: how it failed (timed out, offline, ...).
    std::optional<HttpError::Kind> transfer;

    bool operator==(const UpdateProviderError&) const = default;

    static UpdateProviderError detectionFailed(std::string reason) { return {Kind::detectionFailed, std::move(reason), {}, {}}; }
    static UpdateProviderError checkFailed(std::string reason) { return {Kind::checkFailed, std::move(reason), {}, {}}; }
    static UpdateProviderError updateFailed(std::string reason) { return {Kind::updateFailed, std::move(reason), {}, {}}; }
    static UpdateProviderError downloadFailed(Url url, std::string reason) {
        return {Kind::downloadFailed, std::move(reason), std::move(url), {}};
    }
    static UpdateProviderError installationFailed(std::string reason) {
        return {Kind::installationFailed, std::move(reason), {}, {}};
    }
    static UpdateProviderError unsupportedApp(std::string bundleId) { return {Kind::unsupportedApp, std::move(bundleId), {}, {}}; }
    static UpdateProviderError configurationMissing(std::string key) {
        return {Kind::configurationMissing, std::move(key), {}, {}};
    }
    static UpdateProviderError networkError(std::string underlyingDescription) {
        return {Kind::networkError, std::move(underlyingDescription), {}, {}};
    }
    // A failed transfer; a cancelled one stays a cancellation.
    static UpdateProviderError networkError(const HttpError& error) {
        if (error.kind == HttpError::Kind::cancelled) return cancelled();
        return {Kind::networkError, error.description(), {}, error.kind};
    }
    static UpdateProviderError userActionRequired(std::string reason) {
        return {Kind::userActionRequired, std::move(reason), {}, {}};
    }
    static UpdateProviderError authenticationRequired() { return {Kind::authenticationRequired, {}, {}, {}}; }
    static UpdateProviderError privilegesRequired() { return {Kind::privilegesRequired, {}, {}, {}}; }
    static UpdateProviderError cancelled() { return {Kind::cancelled, {}, {}, {}}; }

    // "Update check failed: <reason>", "Download failed for <url>: <reason>", "Operation cancelled", ...
    std::string description() const;
    // Whether a text begins as a description does, with the label of what failed ("Update check
    // failed: ", "Network error: ", ...).
    static bool beginsWithLabel(std::string_view text);
};

// cancelled, networkDownloadFailed for networkError and downloadFailed, permissionDenied for
// privilegesRequired, installationFailed for the rest.
UpdateErrorCategory updateErrorCategory(const UpdateProviderError& error);

// Whatever a provider's check can end with: its own error, or the error of a service it relied on,
// passed on unchanged (the configuration tables, a version-branch rule, or another service's error
// carried with its description).
using ProviderError = std::variant<UpdateProviderError, ConfigError, VersionBranchError, ForeignError>;

std::string providerErrorDescription(const ProviderError& error);

// ---- answers ----

// The answer of a candidate refresh.
struct ProviderCandidateRefreshResult {
    enum class Kind { available, upToDate, notModified };
    Kind kind = Kind::upToDate;
    std::optional<UpdateInfo> info;  // available only

    bool operator==(const ProviderCandidateRefreshResult&) const = default;

    static ProviderCandidateRefreshResult available(UpdateInfo info) { return {Kind::available, std::move(info)}; }
    static ProviderCandidateRefreshResult upToDate() { return {Kind::upToDate, std::nullopt}; }
    // The source confirmed by its validators that nothing changed since the evidence was taken.
    static ProviderCandidateRefreshResult notModified() { return {Kind::notModified, std::nullopt}; }
};

// UpdateInfo as one JSON object keyed by its field names; absent optionals are left out. Required
// on decoding: id, appId, providerIdentifier, latestVersion, isPreRelease, actionPayload. Addresses
// are absolute URL text; publishedDate uses the given date encoding.
nlohmann::json encodeUpdateInfo(const UpdateInfo& info, DateEncoding dates = DateEncoding::secondsSince2001);
std::expected<UpdateInfo, JsonError> decodeUpdateInfo(const JsonReader& reader);

// ---- the provider interface ----

// One source of updates. Implementations serialise their own work (one lock per provider, never
// held while waiting on the network or another service); every call may block and must not be
// made on the main thread. Shared across threads as std::shared_ptr.
class UpdateProvider {
public:
    explicit UpdateProvider(ProviderIdentity identity) : identity_(std::move(identity)) {}
    virtual ~UpdateProvider() = default;
    UpdateProvider(const UpdateProvider&) = delete;
    UpdateProvider& operator=(const UpdateProvider&) = delete;

    // Fixed at creation.
    const std::string& identifier() const { return identity_.identifier; }
    const std::string& displayName() const { return identity_.displayName; }
    SourceCapabilities capabilities() const { return identity_.capabilities; }
    std::int64_t detectionPriority() const { return identity_.detectionPriority; }
    const ProviderIdentity& identity() const { return identity_; }

    // Whether this source answers for the installation. Never fails.
    virtual bool canHandle(const AppInstallation& app) = 0;

    // The newest update the source offers, or none when the installed version is current. An
    // answer's appId is app.id and its providerIdentifier this provider's identifier.
    virtual std::expected<std::optional<UpdateInfo>, ProviderError> checkForUpdate(const AppInstallation& app,
                                                                                  std::stop_token stop) = 0;

    // Re-checks one installation for a cached candidate. The default ignores the evidence, runs
    // checkForUpdate and answers available or upToDate (never notModified); a failure passes
    // through unchanged.
    virtual std::expected<ProviderCandidateRefreshResult, ProviderError> refreshCandidate(
        const AppInstallation& app, const std::optional<ConditionalRequestEvidence>& evidence, std::stop_token stop);

    // The typed candidate of an answer, made by the source's plan builder (does not block);
    // checkedAt is the time of the check in seconds since 1970.
    virtual std::expected<UpdateCandidate, TypedPlanError> makeCandidate(
        const UpdateInfo& info, const AppInstallation& installation, double checkedAt) = 0;

    // The execution plan of a candidate, made by the source's plan builder.
    virtual std::expected<SourceExecutionPlan, TypedPlanError> makeExecutionPlan(const UpdateCandidate& candidate,
                                                                                 const AppInstallation& installation,
                                                                                 std::stop_token stop) = 0;

private:
    const ProviderIdentity identity_;
};

}  // namespace tandrel
