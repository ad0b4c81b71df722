/*
 * Turns the error of any plan builder into what the rest of the program needs: a category, a flag
 * for a changed installation, a log text and a sentence for the user. The log text is also an
 * intermediate form: for a builder's own error, updateErrorDescription takes the case name back
 * out of debugText and looks up its sentence by that name. The name tables therefore serve the
 * user's message as well as the log.
 */
#include "model/TypedPlanError.h"

#include <array>
#include <string_view>
#include <type_traits>

namespace tandrel {

// Only plan and signature errors have a branch of their own. A passed-on
// UpdateCandidateValidationError ends at installationFailed, like the builders' own errors.
UpdateErrorCategory updateErrorCategory(const TypedPlanError& error) {
    if (const auto* plan = std::get_if<SourceExecutionPlanValidationError>(&error)) return updateErrorCategory(*plan);
    if (const auto* signature = std::get_if<SparkleSignatureValidationError>(&error))
        return updateErrorCategory(*signature);
    return UpdateErrorCategory::installationFailed;
}

bool isInstalledStateChangedError(const TypedPlanError& error) {
    return std::visit(
        [](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            // Found at compile time by the enumerator's name. The first form fits the plain enums
            // (Homebrew, App Store, unknown), the second the structs with a nested Kind. A new
            // error type that spells the case differently would compile and silently give false.
            if constexpr (requires { E::installedStateChanged; }) return e == E::installedStateChanged;
            else if constexpr (requires { E::Kind::installedStateChanged; })
                return e.kind == E::Kind::installedStateChanged;
            else return false;  // the candidate, plan and signature errors passed on
        },
        error);
}

namespace {

// The enumerator's value is the index, so each table must list its names in declaration order.
// SparkleTypedPlanError's insecureMetadataOrigin has value 3 and picks names[3], giving
// "sparkle.insecureMetadataOrigin". A name left out in the middle shifts all later ones; one left
// out at the end gives "unknown".
template <std::size_t N, class Kind>
std::string caseName(std::string_view builder, const std::array<std::string_view, N>& names, Kind kind) {
    const auto index = std::size_t(kind);
    return std::string(builder) + "." + std::string(index < N ? names[index] : "unknown");
}

// updateErrorDescription cuts the artifact out again by these parentheses, so the two must change
// together.
std::string withArtifact(std::string text, const std::optional<ArtifactType>& artifact) {
    if (artifact) text += "(" + std::string(rawValue(*artifact)) + ")";
    return text;
}

}  // namespace

std::string debugText(const TypedPlanError& error) {
    using namespace std::string_view_literals;
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, SparkleTypedPlanError>) {
                // The sv suffix makes the elements string_view, as caseName expects, and the
                // array's size is deduced from the list. A new enumerator therefore needs its name
                // added by hand here; the compiler does not ask for it. The same holds for the
                // tables below.
                constexpr std::array names{"unsupportedArtifact"sv, "unexpectedProvider"sv, "appIdentifierMismatch"sv,
                                           "insecureMetadataOrigin"sv, "insecureArtifactURL"sv,
                                           "missingMetadataOrigin"sv, "installedStateChanged"sv};
                return withArtifact(caseName("sparkle", names, e.kind), e.artifactType);
            } else if constexpr (std::is_same_v<E, CustomRuleTypedPlanError>) {
                constexpr std::array names{"unsupportedArtifact"sv, "unexpectedProvider"sv, "appIdentifierMismatch"sv,
                                           "missingRule"sv, "ruleIdentifierMismatch"sv, "ruleChanged"sv,
                                           "insecureMetadataOrigin"sv, "insecureArtifactURL"sv,
                                           "artifactURLMismatch"sv, "invalidArtifactSHA256"sv,
                                           "installedStateChanged"sv};
                return withArtifact(caseName("customRule", names, e.kind), e.artifactType);
            } else if constexpr (std::is_same_v<E, GitHubTypedPlanError>) {
                constexpr std::array names{"unsupportedArtifact"sv, "unexpectedProvider"sv, "appIdentifierMismatch"sv,
                                           "missingReleaseIdentity"sv, "invalidReleaseIdentity"sv,
                                           "releaseMetadataMismatch"sv, "insecureArtifactURL"sv,
                                           "artifactURLMismatch"sv, "selectedArtifactMissingFromRelease"sv,
                                           "installedStateChanged"sv};
                return withArtifact(caseName("gitHub", names, e.kind), e.artifactType);
            } else if constexpr (std::is_same_v<E, GoogleUpdateTypedPlanError>) {
                constexpr std::array names{"unsupportedArtifact"sv, "unexpectedProvider"sv, "appIdentifierMismatch"sv,
                                           "missingInstalledMetadata"sv, "insecureMetadataOrigin"sv,
                                           "missingSourceEvidence"sv, "sourceEvidenceMismatch"sv,
                                           "insecureArtifactURL"sv, "artifactURLMismatch"sv,
                                           "invalidPackageName"sv, "invalidPackageHash"sv,
                                           "installedStateChanged"sv};
                return withArtifact(caseName("googleUpdate", names, e.kind), e.artifactType);
            } else if constexpr (std::is_same_v<E, UnknownTypedPlanError>) {
                constexpr std::array names{"unexpectedProvider"sv, "appIdentifierMismatch"sv,
                                           "installedStateChanged"sv};
                // The plain enums carry no artifact type, so e itself is the case and no suffix is
                // added.
                return caseName("unknown", names, e);
            } else if constexpr (std::is_same_v<E, HomebrewTypedPlanError>) {
                constexpr std::array names{"unexpectedProvider"sv, "appIdentifierMismatch"sv, "missingToken"sv,
                                           "invalidToken"sv, "sourceRelationshipMismatch"sv,
                                           "installedStateChanged"sv, "appStoreOwnershipMismatch"sv};
                return caseName("homebrew", names, e);
            } else if constexpr (std::is_same_v<E, AppStoreTypedPlanError>) {
                constexpr std::array names{"unexpectedProvider"sv, "appIdentifierMismatch"sv,
                                           "missingProductIdentifier"sv, "invalidProductIdentifier"sv,
                                           "appStoreReceiptMissing"sv, "homebrewOwnsInstallation"sv,
                                           "sourceEvidenceMismatch"sv, "installedStateChanged"sv};
                return caseName("appStore", names, e);
            } else if constexpr (std::is_same_v<E, UpdateCandidateValidationError>) {
                return "candidate." + e.debugText();
            } else if constexpr (std::is_same_v<E, SourceExecutionPlanValidationError>) {
                return "plan." + e.description();
            } else {
                // The one alternative left here is SparkleSignatureValidationError. Another type
                // added to the variant without its own branch would also land here, and fail to
                // compile unless a description() overload accepts it.
                return "signature." + std::string(description(e));
            }
        },
        error);
}

namespace {

// The sentence of a builder's own case, by its name (the names are shared by the builders).
std::string caseSentence(std::string_view name, std::string_view artifact) {
    // The names are matched as exact text against the tables in debugText. Renaming an entry there
    // without changing it here still compiles, but moves that case to the general sentence at the
    // end.
    if (name == "insecureArtifactURL")
        return "The publisher offers this update over an insecure connection (http, not https), so Tandrel will not "
               "download it. Nothing was downloaded or installed.";
    if (name == "insecureMetadataOrigin")
        return "The update information did not come over a secure connection (https), so Tandrel does not act on it. "
               "Nothing was downloaded or installed.";
    if (name == "missingMetadataOrigin")
        return "Tandrel cannot tell where this update information came from, so it does not act on it. Nothing was "
               "downloaded or installed.";
    // The artifact is shown only if the error carried one: "pkg" gives "cannot install (pkg).", an
    // empty text gives "cannot install.".
    if (name == "unsupportedArtifact")
        return "The update comes as a kind of file Tandrel cannot install" +
               (artifact.empty() ? std::string() : " (" + std::string(artifact) + ")") +
               ". Nothing was downloaded or installed.";
    if (name == "appIdentifierMismatch" || name == "unexpectedProvider")
        return "The update information does not belong to this application as it is installed. Scan again before "
               "updating; nothing was downloaded or installed.";
    if (name == "installedStateChanged")
        return "The installed application changed after this update was checked. Scan again before updating; nothing "
               "was downloaded or installed.";
    // Takes the cases without a sentence of their own, such as missingToken or ruleChanged, and
    // also "unknown". The name is put into the text so that a user's report still tells which case
    // it was.
    return "The update information is incomplete or does not match its source (" + std::string(name) +
           "). Scan again before updating; nothing was downloaded or installed.";
}

}  // namespace

std::string updateErrorDescription(const TypedPlanError& error) {
    // The lambda captures error because debugText takes the whole variant, not the alternative
    // held in e.
    return std::visit(
        [&error](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, SourceExecutionPlanValidationError>) {
                return e.description();
            } else if constexpr (std::is_same_v<E, SparkleSignatureValidationError>) {
                // The signature error is an enum without members, so its text comes from the free
                // description() function; the member test in the next branch would not find it.
                return std::string(description(e));
            } else if constexpr (requires { e.description(); }) {
                // Serves any other type with a description() member. The builders' own types have
                // none and go on to the last branch.
                return std::string(e.description());
            } else {
                // "builder.case" or "builder.case(artifact)".
                const std::string text = debugText(error);
                // For "sparkle.unsupportedArtifact(pkg)", dot is 7 and open is 27, so the name is
                // the 27 - 7 - 1 = 19 characters from 8. The artifact starts at 28 and has 32 - 27
                // - 2 = 3 characters, "pkg", which leaves out both parentheses. Without a
                // parenthesis the name runs to the end and the artifact is empty.
                const std::size_t dot = text.find('.');
                const std::size_t open = text.find('(');
                const std::string name = text.substr(dot + 1, open == std::string::npos ? std::string::npos : open - dot - 1);
                const std::string artifact =
                    open == std::string::npos ? std::string() : text.substr(open + 1, text.size() - open - 2);
                return caseSentence(name, artifact);
            }
        },
        error);
}

}  // namespace tandrel
