#include "Hopover.h"

#include "platform/CodeRequirement.h"
#include "platform/CodeSigningStatus.h"
#include "platform/ProgramLocation.h"
#include "platform/StaticCode.h"
#include "shared/SelfUpdateRelaunchRequest.h"

namespace tandrel {

namespace {

// The platform's "enforce revocation checks" validation flag; the stand-in's chains carry no
// revocation information, so it changes nothing here.
constexpr std::uint32_t kEnforceRevocationChecks = 1u << 30;

}  // namespace

CodeSigningAnchors Hopover::anchors() {
    const ProgramLocation location = ProgramLocation::current();
    std::optional<std::filesystem::path> resources = location.resourcesFolder();
    if (!resources) resources = ProgramLocation(location.executableFolder().parent_path()).resourcesFolder();
    if (!resources) return CodeSigningAnchors();
    auto anchors = CodeSigningAnchors::fromFolder(*resources / "CodeSigning" / "AppleRoots");
    return anchors ? *anchors : CodeSigningAnchors();
}

RelauncherExit Hopover::verifyApplication(const std::string& path, const CodeSigningAnchors& anchors) {
    if (path.empty() || path.front() != '/') return RelauncherExit::invalidApplication;
    const auto code = StaticCode::createWithPath(std::filesystem::path(path));
    if (!code) return RelauncherExit::invalidApplication;
    const auto requirement = CodeRequirement::compile(kDesignatedRequirement);
    if (!requirement) return RelauncherExit::invalidApplication;
    if (code->checkValidity(kEnforceRevocationChecks, &*requirement, anchors) != codeSigningStatus::kOk)
        return RelauncherExit::invalidApplication;
    return RelauncherExit::success;
}

RelauncherExit Hopover::main(const std::vector<std::string>& arguments) {
    if (arguments.size() == 3) {
        if (arguments[1] != kHopoverVerifyOption) return RelauncherExit::invalidArguments;
        return verifyApplication(arguments[2], anchors());
    }
    if (arguments.size() != 8) return RelauncherExit::invalidArguments;
    const auto request = SelfUpdateRelaunchRequest::parse({arguments.begin() + 1, arguments.end()});
    if (!request) return RelauncherExit::invalidArguments;
    // The relaunch sequence (parent checks, receipt, launch, health window, rollback) is not
    // built yet: refuse the hand-over before touching anything, so the application's readiness
    // wait fails and it restores its previous version itself.
    return RelauncherExit::invalidParent;
}

}  // namespace tandrel
