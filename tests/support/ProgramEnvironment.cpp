/*
 * Turns a test's home folder and HTTP client configuration into text for a child program's
 * environment; it only builds strings, so the folders named here must be made elsewhere.
 */
#include "support/ProgramEnvironment.h"

#include "base/Text.h"

namespace tandrel::test {

std::vector<std::string> programHomeEnvironment(const std::filesystem::path& home) {
    return {
        "HOME=" + home.string(),
        "XDG_CONFIG_HOME=" + (home / ".config").string(),
        "XDG_DATA_HOME=" + (home / ".local/share").string(),
        "XDG_STATE_HOME=" + (home / ".local/state").string(),
        "XDG_CACHE_HOME=" + (home / ".cache").string(),
        "XDG_RUNTIME_DIR=" + (home / "run").string(),
    };
}

std::string connectToVariable(const HttpClientConfig& config) { return joinedText(config.connectTo, ","); }

}  // namespace tandrel::test
