/*
 * Decides whether the code at a path is notarized. The signature is tested against a compiled
 * requirement first, and only a plain "not notarized" is put to a command-line assessment tool for
 * a second answer. Being unable to decide is reported as unavailable with a status number, apart
 * from a negative answer. Within a run that has a CheckMemo, decided answers are shared under the
 * code's cdhash.
 */
#include "trust/AppleCodeNotarization.h"

#include <cerrno>

#include "base/CheckMemo.h"
#include "base/Text.h"
#include "platform/CodeSigningStatus.h"
#include "platform/StaticCode.h"
#include "process/ProcessRunner.h"
#include "trust/SecurityInstalledCodeIdentityInspector.h"
#include "trust/StrictAppleCodeInspector.h"

namespace tandrel {

using Result = AppleCodeNotarizationInspectionResult;

AppleCodeNotarizationInspectionResult SecurityAppleCodeNotarizationRequirementInspector::inspect(
    const std::filesystem::path& path) const {
    auto code = StaticCode::createWithPath(resolvedCodePath(path));
    if (!code) return Result::of(Result::Case::unavailable, code.error());
    auto requirement = CodeRequirement::compile("notarized");
    if (!requirement) return Result::of(Result::Case::unavailable, requirement.error());
    auto information = code->signingInformation();
    if (!information) return Result::of(Result::Case::unavailable, information.error());
    // The oracle is asked first because a revoked answer settles the result without a validity
    // check. Otherwise checkValidity decides, and is told whether the oracle answered notarized.
    const NotarizationOracle::Answer answer = oracle_->notarization(information->cdhashHex());
    const std::int32_t status = answer == NotarizationOracle::Answer::revoked
                                    ? codeSigningStatus::kRevokedNotarization
                                    : code->checkValidity(SecurityStrictAppleCodeInspector::kStrictFlags, &*requirement,
                                                          anchors_, answer == NotarizationOracle::Answer::notarized);
    // Only a failed requirement counts as notNotarized. Other unexpected statuses become
    // unavailable with their number kept, which also keeps them from reaching the assessment tool.
    switch (status) {
        case codeSigningStatus::kOk: return Result::of(Result::Case::notarized);
        case codeSigningStatus::kRevokedNotarization: return Result::of(Result::Case::revoked);
        case codeSigningStatus::kRequirementFailed: return Result::of(Result::Case::notNotarized);
        default: return Result::of(Result::Case::unavailable, status);
    }
}

AppleCodeNotarizationInspectionResult ProcessGatekeeperNotarizationAssessor::assess(const std::filesystem::path& path) const {
    ProcessExecutionRequest request;
    request.executableURL = tool_;
    // The "--" ends the options, so a path starting with a dash is still read as a path.
    request.arguments = {"--assess", "--type", "execute", "--verbose=2", "--", resolvedCodePath(path).string()};
    // The fixed C locale keeps the output independent of the user's language, which the phrase
    // search below depends on.
    request.environment = {{"PATH", "/usr/bin:/bin"}, {"LANG", "C"}, {"LC_ALL", "C"}};
    request.timeout = timeoutSeconds_;
    request.terminationGracePeriod = 2;
    request.maximumOutputByteCountPerStream = 1024 * 1024;
    auto result = runner_->run(request);
    if (!result) {
        const ProcessRunnerError& error = result.error();
        // A timeout or failed run leaves the question open, with ENOENT used when the runner gives
        // no error number. Output beyond 1,048,576 bytes on a stream counts as a negative answer
        // instead.
        if (error.kind == ProcessRunnerError::Kind::timedOut) return Result::of(Result::Case::unavailable, ETIMEDOUT);
        if (error.kind == ProcessRunnerError::Kind::outputLimitExceeded) return Result::of(Result::Case::notNotarized);
        return Result::of(Result::Case::unavailable, error.errorNumber != 0 ? error.errorNumber : ENOENT);
    }
    // Both streams are searched, and the text is lowercased, so the phrase below must stay in
    // lower case.
    const std::string text = toLower(result->standardOutputText() + result->standardErrorText());
    // Exit code 0 alone is not enough, since the output must also name the notarized source. A
    // non-zero exit or a killed tool gives notNotarized, not unavailable.
    const bool notarized = result->terminationReason == ProcessTerminationReason::exited && result->exitCode == 0 &&
                           text.find("source=notarized developer id") != std::string::npos;
    return Result::of(notarized ? Result::Case::notarized : Result::Case::notNotarized);
}

AppleCodeNotarizationInspectionResult SecurityAppleCodeNotarizationInspector::inspect(const std::filesystem::path& code) const {
    // Notarization belongs to a code directory: within an update run the answer for one cdhash
    // is sought once, whichever path the code lies at by then.
    CheckMemo* memo = CheckMemo::current();
    // Stays empty without a memo, a readable signature or a cdhash, and the inspection then runs
    // unmemoized. An empty hash is excluded because unrelated code would share one entry.
    std::optional<std::string> key;
    if (memo != nullptr)
        if (auto signed_ = StaticCode::createWithPath(resolvedCodePath(code)))
            if (auto information = signed_->signingInformation(); information && !information->cdhashHex().empty())
                key = "notarization\n" + information->cdhashHex();
    if (key)
        if (auto known = memo->find(*key)) {
            // Entries have the form kind:status, so "2:0" gives kind 2 and status 0. std::stoi
            // throws on other text, so this must match what remember writes below.
            const auto colon = known->find(':');
            return Result::of(Result::Case(std::stoi(known->substr(0, colon))), std::stoi(known->substr(colon + 1)));
        }
    Result answer = requirement_->inspect(code);
    // A revoked answer is final here, so the tool cannot overturn it. When the tool is asked, its
    // answer replaces the first one entirely, even if it is unavailable.
    if (answer.kind == Result::Case::notNotarized) answer = gatekeeper_->assess(code);
    // An unavailable answer may be temporary, so it is not stored and the next call tries again.
    if (key && answer.kind != Result::Case::unavailable)
        memo->remember(*key, std::to_string(int(answer.kind)) + ":" + std::to_string(answer.status));
    return answer;
}

}  // namespace tandrel
