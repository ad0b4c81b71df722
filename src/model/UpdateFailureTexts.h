#pragma once

#include <string>
#include <string_view>

#include "model/UpdateFailure.h"

namespace tandrel {

// The failure sentences that are not a category's fixed texts. Like the category table, they are
// all written in UpdateFailureTexts.cpp.
namespace UpdateFailureTexts {

// For an error that is neither a failure nor an installed-state change.
inline constexpr std::string_view kUnknownCode = "update.unknown";
std::string_view unknownTitle();
std::string_view genericMessage();     // "The update could not be completed."
std::string_view genericSuggestion();  // "Review the details before trying again."

// Advice for a download that failed for a reason other than the connection: the server answered
// with a temporary refusal (busy, rate-limited, failing), with a lasting one (404, 403, ...), or
// served something the download refuses (empty, too large, off HTTPS, redirected elsewhere).
std::string_view downloadServerBusySuggestion();
std::string_view downloadAddressFailedSuggestion();
std::string_view downloadRefusedSuggestion();

// For a plan builder that found the installed application changed under its candidate.
UpdateFailurePresentation installedStateChangedPresentation();

std::string unverifiedPackageDescription(std::string_view packageDescription);

// The messages of the checks made before anything is downloaded. Names, versions and labels are
// inserted as given; callers redact and flatten what came from outside first.
std::string packageVerificationRequiredMessage();
std::string minimumOSIncompatibleMessage(std::string_view appName, std::string_view requiredVersion);
// `quotedValue` is the supplied value already in quotes, or empty for "an empty value".
std::string minimumOSMetadataMalformedMessage(std::string_view quotedValue, std::string_view appName);
std::string downgradeBlockedMessage(std::string_view candidateLabel, std::string_view appName,
                                    std::string_view installedLabel);
std::string versionTransitionAmbiguousMessage(std::string_view installedLabel, std::string_view candidateLabel);

}  // namespace UpdateFailureTexts

}  // namespace tandrel
