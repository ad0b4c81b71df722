/*
 * Accepts a bundle only when its captured fingerprint matches the expected identifier, version and
 * build, and inspects its signature only after those checks pass.
 */
#include "recovery/RecoveredApplicationValidator.h"

#include "base/Text.h"
#include "trust/StrictAppleCodeInspector.h"

namespace tandrel {

bool DefaultRecoveredApplicationValidator::validate(const std::filesystem::path& application,
                                                    const DurableExpectedApplicationIdentity& expected) const {
    const auto fingerprint = InstalledAppFingerprint::capture(application);
    if (!fingerprint) return false;
    if (fingerprint->bundleIdentifier != expected.bundleIdentifier) return false;
    if (fingerprint->version != expected.version) return false;
    if (fingerprint->build != expected.build) return false;
    // With no expected team the three fields decide alone.
    if (!expected.teamIdentifier) return true;
    const StrictAppleCodeInspectionResult result = inspector_.inspect(application, *expected.teamIdentifier);
    // Upper-casing lets a recorded team "ab12cd34ef" match an inspected "AB12CD34EF"; the
    // inspector's text is compared as it comes.
    return result.kind == StrictAppleCodeInspectionResult::Case::valid &&
           result.teamIdentifier == toUpper(*expected.teamIdentifier);
}

}  // namespace tandrel
