#include "support/ProgramEnvironment.h"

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

std::string connectToVariable(const HttpClientConfig& config) {
    std::string joined;
    for (const auto& entry : config.connectTo) joined += (joined.empty() ? "" : ",") + entry;
    return joined;
}

}  // namespace tandrel::test
