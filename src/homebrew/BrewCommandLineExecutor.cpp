/*
 * Turns a Homebrew command line into a direct process start, with the words after the first passed
 * on as arguments. run() splits the line, answers the lookup of brew without starting anything,
 * turns away other commands, settles on an executable and then builds the request.
 * DefaultShellExecutor serves only as a builder of that request; its executable and arguments are
 * replaced before the process runner sees them.
 */
#include "homebrew/BrewCommandLineExecutor.h"

#include <unistd.h>

#include <filesystem>

#include "base/RequiredDependency.h"
#include "base/Text.h"
#include "homebrew/BrewJobManager.h"

namespace tandrel {

// Members are initialised in declaration order, so requests_ takes baseEnvironment before the last
// initialiser moves from it. Swapping the two declarations would hand requests_ a moved-from
// value.
BrewCommandLineExecutor::BrewCommandLineExecutor(std::shared_ptr<ProcessRunning> processRunner,
                                                 std::shared_ptr<const BrewLocator> locator,
                                                 double defaultTimeoutSeconds,
                                                 std::optional<EnvironmentMap> baseEnvironment)
    : processRunner_(std::move(processRunner)),
      locator_(std::move(locator)),
      requests_(processRunner_, defaultTimeoutSeconds, baseEnvironment),
      baseEnvironment_(std::move(baseEnvironment)) {
    requireDependency(processRunner_, "BrewCommandLineExecutor", "process runner");
    requireDependency(locator_, "BrewCommandLineExecutor", "brew locator");
}

std::expected<ShellResult, ProcessRunnerError> BrewCommandLineExecutor::run(std::string_view commandLine,
                                                                            const EnvironmentMap& environment,
                                                                            std::stop_token stop) {
    std::vector<std::string> words = tokenizeShellCommand(trimWhitespace(commandLine));
    if (words.size() == 2 && words[0] == "which" && words[1] == "brew") {
        if (const auto brew = locator_->brewPath()) return ShellResult{0, brew->string() + "\n", {}};
        return ShellResult{1, {}, {}};
    }
    const bool named = !words.empty() && words.front() == "brew";
    const bool absolute = !words.empty() && words.front().starts_with('/') &&
                          std::filesystem::path(words.front()).filename() == "brew";
    if (!named && !absolute)
        return ShellResult{127, {}, "Not a Homebrew command: " + (words.empty() ? std::string() : words.front())};
    // The bare name goes through the locator, while an absolute path must be executable for this
    // process. Either way brew stays empty on failure, and the one check below reports it.
    std::optional<std::filesystem::path> brew;
    if (named) {
        brew = locator_->brewPath();
    } else if (::access(words.front().c_str(), X_OK) == 0) {
        brew = words.front();
    }
    if (!brew) return ShellResult{127, {}, std::string(kNotInstalled)};

    ProcessExecutionRequest request = requests_.makeRequest(commandLine, environment);
    request.executableURL = brew->string();
    request.arguments.assign(words.begin() + 1, words.end());
    const std::string folder = brew->parent_path().string();
    std::string& path = request.environment["PATH"];
    if (const auto given = environment.find("PATH"); given != environment.end()) {
        path = withoutEmptyPathElements(given->second);
    } else {
        const EnvironmentMap base = baseEnvironment_ ? *baseEnvironment_ : currentProcessEnvironment();
        const auto inherited = base.find("PATH");
        path = inherited == base.end() ? std::string() : withoutEmptyPathElements(inherited->second);
    }
    // Whole elements are compared. With the folder /opt/homebrew/bin, a PATH of /usr/bin:/bin
    // becomes /opt/homebrew/bin:/usr/bin:/bin, while a PATH that already lists the folder keeps
    // its order. An empty PATH becomes the folder alone, since a trailing colon would add an empty
    // element, which stands for the current directory.
    bool present = false;
    for (const std::string& element : splitNonEmpty(path, ":")) present = present || element == folder;
    if (!present) path = path.empty() ? folder : folder + ":" + path;
    auto result = processRunner_->run(request, {}, std::move(stop));
    if (!result) return std::unexpected(result.error());
    return ShellResult{result->exitCode, result->standardOutputText(), result->standardErrorText(),
                       isValidUTF8(result->standardOutput)};
}

}  // namespace tandrel
