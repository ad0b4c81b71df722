#pragma once

#include <array>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/JsonError.h"
#include "base/SharedValue.h"
#include "base/Url.h"
#include "base/Uuid.h"
#include "model/CachedUpdateInfoRecord.h"
#include "model/AppInstallation.h"
#include "model/AppUpdateInfo.h"

namespace tandrel {

// Why the source could not confirm a cached candidate.
enum class CandidateRefreshFailureKind { offline, timedOut, sourceUnavailable };

template <>
struct JsonEnumCases<CandidateRefreshFailureKind> {
    static constexpr std::string_view typeName = "CandidateRefreshFailureKind";
    static constexpr std::array cases = {
        std::pair{CandidateRefreshFailureKind::offline, std::string_view("offline")},
        std::pair{CandidateRefreshFailureKind::timedOut, std::string_view("timedOut")},
        std::pair{CandidateRefreshFailureKind::sourceUnavailable, std::string_view("sourceUnavailable")},
    };
};

// "Offline", "Source timed out", "Source unavailable".
std::string_view displayName(CandidateRefreshFailureKind kind);

// Why a cached candidate may not be installed without a fresh confirmation.
enum class CandidateRefreshRequirement { metadataExpired, currentSourceTransactionRequired, authenticatedEvidenceIncomplete };
std::string_view explanation(CandidateRefreshRequirement requirement);

struct CandidateRefreshFailure {
    CandidateRefreshFailureKind kind = CandidateRefreshFailureKind::sourceUnavailable;
    std::string detail;  // the underlying error text
    std::optional<CandidateRefreshRequirement> requirement;

    bool operator==(const CandidateRefreshFailure&) const = default;
};

// One failed refresh as shown to the user.
struct CandidateRefreshFailurePresentation {
    Uuid id;  // new for each presentation
    Uuid appID;
    std::string appName;
    CandidateRefreshFailure failure;

    bool operator==(const CandidateRefreshFailurePresentation&) const = default;

    static CandidateRefreshFailurePresentation make(const AppInstallation& installation,
                                                    CandidateRefreshFailure failure);

    // "Tandrel couldn't confirm that this update for <name> is still current. Nothing was installed."
    std::string message() const;
    // "[<requirement explanation> ]<kind display name>: <detail>".
    std::string detail() const;
};

// Where a row's candidate came from.
struct UpdateInfoOrigin {
    // The provenance is a whole cached record; rows are copied often and share it.
    struct Cached {
        SharedValue<CachedUpdateInfoProvenance> provenance;
        bool operator==(const Cached&) const = default;
    };
    struct Stale {
        SharedValue<CachedUpdateInfoProvenance> provenance;
        CandidateRefreshFailure failure;
        bool operator==(const Stale&) const = default;
    };
    struct Live {
        bool operator==(const Live&) const = default;
    };
    using Value = std::variant<Cached, Stale, Live>;

    Value value = Live{};

    static UpdateInfoOrigin cached(CachedUpdateInfoProvenance provenance) { return {Cached{std::move(provenance)}}; }
    static UpdateInfoOrigin stale(CachedUpdateInfoProvenance provenance, CandidateRefreshFailure failure) {
        return {Stale{std::move(provenance), std::move(failure)}};
    }
    static UpdateInfoOrigin live() { return {Live{}}; }

    bool operator==(const UpdateInfoOrigin&) const = default;
};

// How fresh a row's candidate is, as the detail pane and the update sheets show it.
struct UpdateCandidateFreshness {
    struct Cached {
        double lastChecked = 0;  // seconds since 1970
        bool operator==(const Cached&) const = default;
    };
    struct Stale {
        double lastChecked = 0;
        CandidateRefreshFailure failure;
        bool operator==(const Stale&) const = default;
    };
    struct Current {
        bool operator==(const Current&) const = default;
    };
    using Value = std::variant<Cached, Stale, Current>;

    Value value = Current{};

    // cached → cached at the provenance's creation; stale → stale with the same date and failure;
    // live → current.
    static UpdateCandidateFreshness from(const UpdateInfoOrigin& origin);

    bool operator==(const UpdateCandidateFreshness&) const = default;
};

// An application's web site with how it was found. JSON keys "url", "sourceType", "confidence",
// all required.
struct ResolvedWebsite {
    enum class SourceType { officialMetadata, sparkleFeed, appStore, homebrewCask, curated, fallbackDirectory, search };

    Url url;
    SourceType sourceType = SourceType::officialMetadata;
    double confidence = 0;

    bool operator==(const ResolvedWebsite&) const = default;

    void toJson(JsonWriter& writer) const;
    static std::expected<ResolvedWebsite, JsonError> fromJson(const JsonReader& reader);
};

template <>
struct JsonEnumCases<ResolvedWebsite::SourceType> {
    static constexpr std::string_view typeName = "SourceType";
    static constexpr std::array cases = {
        std::pair{ResolvedWebsite::SourceType::officialMetadata, std::string_view("officialMetadata")},
        std::pair{ResolvedWebsite::SourceType::sparkleFeed, std::string_view("sparkleFeed")},
        std::pair{ResolvedWebsite::SourceType::appStore, std::string_view("appStore")},
        std::pair{ResolvedWebsite::SourceType::homebrewCask, std::string_view("homebrewCask")},
        std::pair{ResolvedWebsite::SourceType::curated, std::string_view("curated")},
        std::pair{ResolvedWebsite::SourceType::fallbackDirectory, std::string_view("fallbackDirectory")},
        std::pair{ResolvedWebsite::SourceType::search, std::string_view("search")},
    };
};

// One row of the application list. A value: a changed row is a new row. Not stored.
struct AppWithUpdate {
    AppInstallation installation;
    // The candidate and the newer edition are large and rarely change once a row is built: the
    // copies of a row share them.
    SharedOptional<AppUpdateInfo> updateInfo;
    UpdateInfoOrigin updateInfoOrigin;
    AppStatus baseStatus = AppStatus::unknown;
    bool baseIsUpdateAvailable = false;
    SharedOptional<AppInstallation> newerInstalledEdition;  // may be set on a copy
    bool isCellarApp = false;
    SharedOptional<ResolvedWebsite> resolvedWebsite;  // may be set on a copy
    // The last check asked every source that handles the application and each one failed (the
    // last failure); set only on a row left without a candidate. Such a row's status is error.
    std::optional<CandidateRefreshFailure> checkFailure;

    bool operator==(const AppWithUpdate&) const = default;

    const Uuid& id() const { return installation.id; }

    // A row whose base status and flag come from the availability rule.
    static AppWithUpdate make(AppInstallation installation, std::optional<AppUpdateInfo> updateInfo,
                              UpdateInfoOrigin origin, bool isCellarApp,
                              const std::set<std::string>& knownCaskRevisionBundleIDs,
                              const OSVersionInfo& runningMacOS = runningMacOSVersion());

    // The effective status, derived on every read: a branch placeholder, a candidate of another
    // edition and an incomplete maintenance check show unknown; a failed check without a candidate
    // shows error; otherwise the base status.
    AppStatus status() const;
    // Whether the candidate belongs to another edition than the installed one while a newer edition
    // is installed beside it.
    bool candidateOutsideInstalledEdition() const;
};

// Each row with its newer installed edition taken from the installations of the whole list.
std::vector<AppWithUpdate> annotateNewerInstalledEditions(std::vector<AppWithUpdate> rows);

}  // namespace tandrel
