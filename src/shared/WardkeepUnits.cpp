#include "shared/WardkeepUnits.h"

namespace tandrel {

std::string wardkeepSocketUnit(const std::filesystem::path& socketPath) {
    return "# Tandrel's privileged helper: systemd listens here and starts the helper on the first\n"
           "# connection. Written by Tandrel's helper installer; removed by its uninstall.\n"
           "[Unit]\n"
           "Description=Tandrel privileged helper socket\n"
           "\n"
           "[Socket]\n"
           "ListenStream=" + socketPath.string() + "\n"
           "SocketUser=root\n"
           "SocketGroup=root\n"
           "# Every local user may connect; the helper serves only administrators running the signed\n"
           "# program, and takes each request only from the process it judged.\n"
           "SocketMode=0666\n"
           "DirectoryMode=0755\n"
           "PassCredentials=yes\n"
           "Accept=no\n"
           "\n"
           "[Install]\n"
           "WantedBy=sockets.target\n";
}

std::string wardkeepServiceUnit(const std::filesystem::path& helper, const std::filesystem::path& configuration) {
    return "# Tandrel's privileged helper, started through its socket. Written by Tandrel's helper\n"
           "# installer; removed by its uninstall.\n"
           "[Unit]\n"
           "Description=Tandrel privileged helper\n"
           "Requires=" + std::string(kWardkeepSocketUnitName) + "\n"
           "After=" + std::string(kWardkeepSocketUnitName) + "\n"
           "\n"
           "[Service]\n"
           "Type=simple\n"
           "User=root\n"
           "ExecStart=" + helper.string() + " --config " + configuration.string() + "\n"
           "WorkingDirectory=/\n"
           "StandardOutput=journal\n"
           "StandardError=journal\n";
}

std::vector<std::string> wardkeepUnitExecStart(std::string_view unitText) {
    constexpr std::string_view key = "ExecStart=";
    std::size_t start = 0;
    while (start < unitText.size()) {
        const std::size_t end = std::min(unitText.find('\n', start), unitText.size());
        const std::string_view line = unitText.substr(start, end - start);
        if (line.starts_with(key)) {
            std::vector<std::string> words;
            std::string_view rest = line.substr(key.size());
            while (!rest.empty()) {
                const std::size_t space = std::min(rest.find(' '), rest.size());
                if (space > 0) words.emplace_back(rest.substr(0, space));
                rest.remove_prefix(std::min(space + 1, rest.size()));
            }
            return words;
        }
        start = end + 1;
    }
    return {};
}

}  // namespace tandrel
