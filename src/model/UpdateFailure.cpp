#include "model/UpdateFailure.h"

#include <type_traits>

#include "model/RecordCoding.h"
#include "model/SensitiveTextRedaction.h"
#include "model/UpdateFailureTexts.h"
#include "operations/TypedPlanErrorCheck.h"

namespace tandrel {

namespace {

const UpdateErrorCategoryTexts& textsOf(UpdateErrorCategory category) {
    return updateErrorCategoryTable()[static_cast<std::size_t>(category)];
}

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

UpdateErrorCategory categoryOfDownload(const ArtifactDownloadError& error) {
    using Kind = ArtifactDownloadError::Kind;
    switch (error.kind) {
        case Kind::expectedLengthMismatch:
        case Kind::digestMismatch: return UpdateErrorCategory::checksumMismatch;
        case Kind::invalidExpectedByteCount: return UpdateErrorCategory::missingMetadata;
        case Kind::invalidExpectedDigest: return UpdateErrorCategory::signatureValidationFailed;
        default: return UpdateErrorCategory::networkDownloadFailed;
    }
}

UpdateErrorCategory categoryOfCodeSignature(StrictAppleCodeSignatureValidationError error) {
    using E = StrictAppleCodeSignatureValidationError;
    switch (error) {
        case E::replacementUnsigned:
        case E::replacementTeamIdentifierMissing: return UpdateErrorCategory::candidateIdentityMissing;
        case E::replacementTeamIdentifierMismatch: return UpdateErrorCategory::candidatePublisherMismatch;
        case E::replacementAuthenticationRequired: return UpdateErrorCategory::candidateAuthenticationMissing;
        case E::replacementNotarizationUnavailable:
        case E::installedNotarizationUnavailable:
        case E::replacementNotarizationRevoked:
        case E::installedNotarizationRevoked: return UpdateErrorCategory::notarizationVerificationUnavailable;
        case E::notarizationDowngradeBlocked:
        case E::migrationReplacementNotNotarized: return UpdateErrorCategory::candidateNotarizationDowngrade;
        default: return UpdateErrorCategory::signatureValidationFailed;
    }
}

UpdateErrorCategory categoryOfPackage(PackageAuthenticationError error) {
    using E = PackageAuthenticationError;
    switch (error) {
        case E::publisherMismatch: return UpdateErrorCategory::packagePublisherMismatch;
        case E::profileUnavailable: return UpdateErrorCategory::pkgVerificationRequired;
        case E::postconditionUnavailable: return UpdateErrorCategory::packagePostconditionUnavailable;
        case E::installerFailed:
        case E::installedBundleIdentifierMismatch:
        case E::installedVersionMismatch:
        case E::installedBuildMismatch:
        case E::requiredReceiptMissing:
        case E::targetApplicationCouldNotTerminateAfterInstallation:
        case E::installedApplicationMissing:
        case E::installedStateUnchanged: return UpdateErrorCategory::packagePostconditionFailed;
        default: return UpdateErrorCategory::packageNotAuthenticated;
    }
}

UpdateErrorCategory categoryOfHelper(const WardkeepRepairRequiredError& error) {
    return error.requiresApproval ? UpdateErrorCategory::wardkeepApprovalRequired
                                  : UpdateErrorCategory::wardkeepRepairRequired;
}

UpdateErrorCategory categoryOfExecution(const UpdateExecutionError& error) {
    using Kind = UpdateExecutionError::Kind;
    switch (error.kind) {
        case Kind::appRunning: return UpdateErrorCategory::appRunning;
        case Kind::missingMetadata: return UpdateErrorCategory::missingMetadata;
        case Kind::networkError: return UpdateErrorCategory::networkDownloadFailed;
        case Kind::parsingError: return UpdateErrorCategory::parsingError;
        case Kind::installationError: return UpdateErrorCategory::installationFailed;
        case Kind::unsupportedFormat: return UpdateErrorCategory::unsupportedFormat;
        case Kind::cancelled: return UpdateErrorCategory::cancelled;
    }
    return UpdateErrorCategory::installationFailed;
}

}  // namespace

std::string_view rawValue(UpdateErrorCategory category) { return textsOf(category).rawValue; }

std::optional<UpdateErrorCategory> updateErrorCategoryFromRaw(std::string_view raw) {
    for (const UpdateErrorCategoryTexts& row : updateErrorCategoryTable())
        if (row.rawValue == raw) return row.category;
    return std::nullopt;
}

std::string code(UpdateErrorCategory category) { return "update." + std::string(rawValue(category)); }
std::string_view title(UpdateErrorCategory category) { return textsOf(category).title; }
std::string_view defaultMessage(UpdateErrorCategory category) { return textsOf(category).defaultMessage; }
std::optional<std::string_view> recoverySuggestion(UpdateErrorCategory category) {
    return textsOf(category).recoverySuggestion;
}

void UpdateFailureContext::toJson(JsonWriter& writer) const {
    writer.set("hardwareArch", hardwareArch);
    writer.set("processArch", processArch);
    writer.set("isRosetta", isRosetta);
    setUrl(writer, "selectedURL", selectedURL);
    writer.set("sourceIdentifier", sourceIdentifier);
    writer.set("sourceType", sourceType);
    writer.set("sourceMetadata", sourceMetadata);
    writer.set("artifactType", artifactType);
    writer.set("detectedArtifactSlices", detectedArtifactSlices);
    writer.set("installedSlices", installedSlices);
}

std::expected<UpdateFailureContext, JsonError> UpdateFailureContext::fromJson(const JsonReader& reader) {
    UpdateFailureContext context;
    TANDREL_TRY_ASSIGN(hardwareArch, reader.required<CPUArchitecture>("hardwareArch"));
    TANDREL_TRY_ASSIGN(processArch, reader.required<CPUArchitecture>("processArch"));
    TANDREL_TRY_ASSIGN(isRosetta, reader.required<bool>("isRosetta"));
    TANDREL_TRY_ASSIGN(selectedURL, optionalUrl(reader, "selectedURL"));
    TANDREL_TRY_ASSIGN(sourceIdentifier, reader.optional<std::string>("sourceIdentifier"));
    TANDREL_TRY_ASSIGN(sourceType, reader.optional<AppSourceType>("sourceType"));
    TANDREL_TRY_ASSIGN(sourceMetadata, (reader.required<std::map<std::string, std::string>>("sourceMetadata")));
    TANDREL_TRY_ASSIGN(artifactType, reader.optional<ArtifactType>("artifactType"));
    TANDREL_TRY_ASSIGN(detectedArtifactSlices, reader.optional<BinarySlices>("detectedArtifactSlices"));
    TANDREL_TRY_ASSIGN(installedSlices, reader.optional<BinarySlices>("installedSlices"));
    context.hardwareArch = hardwareArch;
    context.processArch = processArch;
    context.isRosetta = isRosetta;
    context.selectedURL = std::move(selectedURL);
    context.sourceIdentifier = std::move(sourceIdentifier);
    context.sourceType = sourceType;
    context.sourceMetadata = std::move(sourceMetadata);
    context.artifactType = artifactType;
    context.detectedArtifactSlices = detectedArtifactSlices;
    context.installedSlices = installedSlices;
    return context;
}

UpdateFailurePresentation UpdateFailure::presentation() const {
    std::string redacted = redactSensitiveText(message);
    // Only an empty result falls back to the default: a message of spaces is shown as it is.
    if (redacted.empty()) redacted = std::string(defaultMessage(category));
    std::optional<std::string> suggestion;
    if (auto text = recoverySuggestion(category)) suggestion = std::string(*text);
    return UpdateFailurePresentation{
        .code = code(category),
        .title = std::string(title(category)),
        .message = std::move(redacted),
        .recoverySuggestion = std::move(suggestion),
    };
}

std::string UpdateFailure::errorDescription() const {
    const UpdateFailurePresentation shown = presentation();
    return "[" + shown.code + "] " + shown.message;
}

std::string UnverifiedPackageExecutionError::description() const {
    return UpdateFailureTexts::unverifiedPackageDescription(packageDescription);
}

UpdateErrorCategory categoryOf(const UpdateErrorValue& error) {
    return std::visit(
        Overloaded{
            [](const ArtifactDownloadError& e) { return categoryOfDownload(e); },
            [](const SparkleSignatureValidationError&) { return UpdateErrorCategory::signatureValidationFailed; },
            [](const AppBundleIdentityValidationError&) { return UpdateErrorCategory::bundleIdentityMismatch; },
            [](const StrictAppleCodeSignatureValidationError& e) { return categoryOfCodeSignature(e); },
            [](const PublisherMigrationAuthorizationError&) {
                return UpdateErrorCategory::publisherMigrationConfirmationRequired;
            },
            [](const DowngradeRecoveryAuthorizationError&) {
                return UpdateErrorCategory::downgradeRecoveryNotAuthorized;
            },
            [](const UnverifiedPackageExecutionError&) { return UpdateErrorCategory::pkgVerificationRequired; },
            [](const SourceExecutionPlanValidationError& e) {
                // Only this case decides here; the others are no package error either and end
                // with the fallback.
                return e == SourceExecutionPlanValidationError::Kind::packageVerificationProfileRequired
                           ? UpdateErrorCategory::pkgVerificationRequired
                           : UpdateErrorCategory::installationFailed;
            },
            [](const PackageAuthenticationError& e) { return categoryOfPackage(e); },
            [](const WardkeepRepairRequiredError& e) { return categoryOfHelper(e); },
            [](const ProtectedUpdatePreflightError& e) { return categoryOfHelper(e.underlying); },
            [](const AppBundleRecoveryRequiredError&) { return UpdateErrorCategory::transactionRecoveryRequired; },
            [](const AppBundleBackupRetentionError&) { return UpdateErrorCategory::backupRetentionActive; },
            [](const UpdateExecutionError& e) { return categoryOfExecution(e); },
            // A plan builder passes the plan and signature checks' errors on: they decide as themselves.
            [](const TypedPlanError& e) {
                if (const auto* plan = std::get_if<SourceExecutionPlanValidationError>(&e))
                    return categoryOf(UpdateErrorValue(*plan));
                if (const auto* signature = std::get_if<SparkleSignatureValidationError>(&e))
                    return categoryOf(UpdateErrorValue(*signature));
                return UpdateErrorCategory::installationFailed;
            },
            // A failure's category is read directly; like any type not listed it has no row here.
            [](const auto&) { return UpdateErrorCategory::installationFailed; },
        },
        error);
}

std::string describe(const UpdateErrorValue& error) {
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, UpdateFailure>) {
                return e.errorDescription();
            } else if constexpr (std::is_same_v<E, ForeignError>) {
                return e.localizedDescription;
            } else if constexpr (requires { e.description(); }) {
                return std::string(e.description());
            } else if constexpr (requires { description(e); }) {
                return std::string(description(e));
            } else {
                // An error without a sentence of its own is shown with the generic message.
                return std::string();
            }
        },
        error);
}

UpdateFailurePresentation presentationOf(const UpdateErrorValue& error) {
    if (const auto* failure = std::get_if<UpdateFailure>(&error)) return failure->presentation();
    if (const auto* planError = std::get_if<TypedPlanError>(&error); planError && isTypedPlanError(*planError))
        return UpdateFailureTexts::installedStateChangedPresentation();
    std::string message = redactSensitiveText(describe(error));
    if (message.empty()) message = std::string(UpdateFailureTexts::genericMessage());
    return UpdateFailurePresentation{
        .code = std::string(UpdateFailureTexts::kUnknownCode),
        .title = std::string(UpdateFailureTexts::unknownTitle()),
        .message = std::move(message),
        .recoverySuggestion = std::string(UpdateFailureTexts::genericSuggestion()),
    };
}

}  // namespace tandrel
