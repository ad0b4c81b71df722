#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/CodeSigningAnchors.h"

namespace tandrel {

// How a run of the relauncher ends; the process exits with the raw value.
enum class RelauncherExit : std::int32_t {
    success = 0,
    invalidArguments = 64,
    invalidParent = 65,
    parentDidNotExit = 66,
    invalidApplication = 67,
    acknowledgementFailed = 69,
    recoveryFailed = 70,
};

// The self-update relauncher. Three entries (program path, "--verify-application", an absolute
// bundle path) ask whether that bundle's static signature satisfies the program's designated
// requirement; eight entries hand a self-update over from the quitting application to its new
// version. It prints nothing and logs nothing: the exit status and its edits of the launch
// receipt are its only results.
class Hopover {
public:
    // The requirement every release of the application satisfies.
    static constexpr const char* kDesignatedRequirement =
        R"(anchor apple generic and identifier "com.tandrel.pro" and certificate leaf[subject.OU] = "K9TQMV3XRB")";

    // The process entry: the argument vector, program path included.
    static RelauncherExit main(const std::vector<std::string>& arguments);

    // The anchors the relauncher judges signatures with: the roots shipped in the resources of
    // the bundle it lives in (Contents/Resources beside Contents/Library/LaunchServices), or of
    // the build folder it runs from.
    static CodeSigningAnchors anchors();

    // The verification mode on its own: 0 when the bundle at the absolute path satisfies the
    // designated requirement under the anchors (resources included), 67 otherwise.
    static RelauncherExit verifyApplication(const std::string& path, const CodeSigningAnchors& anchors);
};

}  // namespace tandrel
