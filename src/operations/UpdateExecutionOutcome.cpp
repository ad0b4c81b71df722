/*
 * Gives uniform access to the facts shared by the four outcome kinds and cleans failure texts
 * before they are kept. The accessors visit whichever record the payload holds, so a new
 * alternative needs fields with the same three names.
 */
#include "operations/UpdateExecutionOutcome.h"

#include "base/Log.h"
#include "base/SensitiveTextRedaction.h"

namespace tandrel {

// The explicit reference return type matters: without it the lambda would return a copy and the
// caller would receive a reference to a destroyed temporary.
const Uuid& UpdateExecutionOutcome::operationID() const {
    return std::visit([](const auto& record) -> const Uuid& { return record.operationID; }, payload);
}

const UpdateCandidateFingerprint& UpdateExecutionOutcome::candidateFingerprint() const {
    return std::visit([](const auto& record) -> const UpdateCandidateFingerprint& { return record.candidateFingerprint; },
                      payload);
}

const SourceIdentifier& UpdateExecutionOutcome::source() const {
    return std::visit([](const auto& record) -> const SourceIdentifier& { return record.source; }, payload);
}

UpdateFailurePresentation sanitizedFailurePresentation(const UpdateFailurePresentation& presentation) {
    UpdateFailurePresentation clean;
    // Redaction sees the text with its original line breaks; flattening comes after it.
    clean.code = flattenNewlines(redactSensitiveText(presentation.code));
    clean.title = flattenNewlines(redactSensitiveText(presentation.title));
    clean.message = redactSensitiveText(presentation.message);
    if (presentation.recoverySuggestion) clean.recoverySuggestion = redactSensitiveText(*presentation.recoverySuggestion);
    return clean;
}

}  // namespace tandrel
