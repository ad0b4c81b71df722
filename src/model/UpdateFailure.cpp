/*
 * Turns an update error into what the user is shown, and converts a failure's context to and from
 * JSON. An UpdateFailure is presented under its own category, while the other two kinds of error
 * go through presentationOf, which picks a fixed text or puts their description under the unknown
 * code. describe hands those two kinds on as they are, so presentationOf redacts the text before
 * using it. toJson and fromJson have to agree on the keys and on which fields may be absent.
 */
#include "model/UpdateFailure.h"

#include <type_traits>

#include "base/Overloaded.h"
#include "base/SensitiveTextRedaction.h"
#include "model/RecordCoding.h"
#include "model/UpdateFailureTexts.h"

namespace tandrel {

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

// A static method has no object, so the names read below are locals that mirror the fields, and
// context is filled only after the last read. The four non-optional fields use required and the
// six others an optional read. A new field needs a read and an assignment here and a line in
// toJson.
std::expected<UpdateFailureContext, JsonError> UpdateFailureContext::fromJson(const JsonReader& reader) {
    UpdateFailureContext context;
    TANDREL_TRY_ASSIGN(hardwareArch, reader.required<CPUArchitecture>("hardwareArch"));
    TANDREL_TRY_ASSIGN(processArch, reader.required<CPUArchitecture>("processArch"));
    TANDREL_TRY_ASSIGN(isRosetta, reader.required<bool>("isRosetta"));
    TANDREL_TRY_ASSIGN(selectedURL, optionalUrl(reader, "selectedURL"));
    TANDREL_TRY_ASSIGN(sourceIdentifier, reader.optional<std::string>("sourceIdentifier"));
    TANDREL_TRY_ASSIGN(sourceType, reader.optional<AppSourceType>("sourceType"));
    // The extra parentheses keep the comma inside the map type from splitting the macro argument
    // in two.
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
    std::optional<std::string> suggestion = recoverySuggestion;
    // The failure's own advice wins whenever it is set, even as an empty string. The tandrel::
    // prefix is needed because the member recoverySuggestion hides the free function of that name
    // here.
    if (!suggestion)
        if (auto text = tandrel::recoverySuggestion(category)) suggestion = std::string(*text);
    return UpdateFailurePresentation{
        .code = code(category),
        .title = std::string(title(category)),
        .message = std::move(redacted),
        .recoverySuggestion = std::move(suggestion),
    };
}

std::string UpdateFailure::description() const {
    const UpdateFailurePresentation shown = presentation();
    return "[" + shown.code + "] " + shown.message;
}

std::string UnverifiedPackageExecutionError::description() const {
    return UpdateFailureTexts::unverifiedPackageDescription(packageDescription);
}

UpdateErrorCategory updateErrorCategory(const UnverifiedPackageExecutionError&) {
    return UpdateErrorCategory::pkgVerificationRequired;
}

// The category overload above is what lets this type convert to ClassifiedError, whose Holder
// prefers this function to the type's own description().
std::string updateErrorDescription(const UnverifiedPackageExecutionError& error) { return error.description(); }

UpdateErrorCategory updateErrorCategory(const UpdateFailure& failure) { return failure.category; }

UpdateErrorCategory categoryOf(const UpdateErrorValue& error) {
    // For an UpdateFailure the generic lambda is an exact match and beats the implicit conversion
    // to ClassifiedError. A failure of category cancelled therefore gives installationFailed when
    // held directly, but cancelled when wrapped in a ClassifiedError.
    return std::visit(Overloaded{
                          [](const ClassifiedError& e) { return e.category(); },
                          // A failure's category is read directly; like a foreign error it has no
                          // row here.
                          [](const auto&) { return UpdateErrorCategory::installationFailed; },
                      },
                      error);
}

std::optional<std::string> recoverySuggestionOf(const UpdateErrorValue& error) {
    if (const auto* failure = std::get_if<UpdateFailure>(&error)) return failure->recoverySuggestion;
    if (const auto* classified = std::get_if<ClassifiedError>(&error)) return classified->recoverySuggestion();
    return std::nullopt;
}

std::string describe(const UpdateErrorValue& error) {
    // There is no generic lambda here, so a new variant alternative that converts to none of these
    // three types does not compile.
    return std::visit(Overloaded{
                          [](const UpdateFailure& e) { return e.description(); },
                          [](const ClassifiedError& e) { return e.description(); },
                          [](const ForeignError& e) { return e.description(); },
                      },
                      error);
}

UpdateFailurePresentation presentationOf(const UpdateErrorValue& error) {
    if (const auto* failure = std::get_if<UpdateFailure>(&error)) return failure->presentation();
    // Tested before any description is built, because this case shows a fixed text in place of
    // what the error says.
    if (const auto* classified = std::get_if<ClassifiedError>(&error); classified && classified->isInstalledStateChanged())
        return UpdateFailureTexts::installedStateChangedPresentation();
    std::string message = redactSensitiveText(describe(error));
    if (message.empty()) message = std::string(UpdateFailureTexts::genericMessage());
    // A classified error's category does not choose the wording here: one of category
    // checksumMismatch still appears as "Update failed" under the unknown code.
    return UpdateFailurePresentation{
        .code = std::string(UpdateFailureTexts::kUnknownCode),
        .title = std::string(UpdateFailureTexts::unknownTitle()),
        .message = std::move(message),
        .recoverySuggestion = std::string(UpdateFailureTexts::genericSuggestion()),
    };
}

}  // namespace tandrel
