// The build's development signer: makes a throwaway signing authority and a development
// identity under it, and signs bundles with that identity, so the bundles the build makes carry
// real signatures that a helper configured with the throwaway anchor accepts.
//
//   development_codesign identity <folder> <team>
//       writes <folder>/code-signing-root.pem (the anchor), identity.pem (the leaf),
//       identity-key.pem (0600) and chain-<n>.pem (the issuers to embed)
//   development_codesign sign <bundle> <folder> <identifier>
//       seals and signs the bundle with the identity in <folder>
#include <sys/stat.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "support/TestCodeSigner.h"

using namespace tandrel::test;

namespace {

void writeFile(const std::filesystem::path& path, const std::string& text, std::filesystem::perms mode) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    std::filesystem::permissions(path, mode);
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream stream(path, std::ios::binary);
    if (!stream) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::string command = argc > 1 ? argv[1] : "";
        if (command == "identity" && argc == 4) {
            const std::filesystem::path folder = argv[2];
            const std::string team = argv[3];
            std::filesystem::create_directories(folder);
            TestCodeSigningAuthority authority(folder, "Tandrel Development Root");
            const TestSigningIdentity identity = authority.issue(team, "Tandrel Development");
            writeFile(folder / "identity-key.pem", identity.privateKeyPem, std::filesystem::perms(0600));
            writeFile(folder / "identity.pem", identity.certificatePem, std::filesystem::perms(0644));
            writeFile(folder / "team", team, std::filesystem::perms(0644));
            for (std::size_t index = 0; index < identity.chainPems.size(); ++index)
                writeFile(folder / ("chain-" + std::to_string(index) + ".pem"), identity.chainPems[index],
                          std::filesystem::perms(0644));
            return 0;
        }
        if (command == "sign" && argc == 5) {
            const std::filesystem::path folder = argv[3];
            TestSigningIdentity identity{readFile(folder / "identity.pem"), readFile(folder / "identity-key.pem"), {}};
            for (std::size_t index = 0; std::filesystem::exists(folder / ("chain-" + std::to_string(index) + ".pem")); ++index)
                identity.chainPems.push_back(readFile(folder / ("chain-" + std::to_string(index) + ".pem")));
            TestCodeSignerOptions options;
            options.identifier = argv[4];
            options.teamIdentifier = readFile(folder / "team");
            options.identity = std::move(identity);
            signTestBundle(argv[2], options);
            return 0;
        }
        std::cerr << "usage: development_codesign identity <folder> <team> | sign <bundle> <folder> <identifier>\n";
        return 64;
    } catch (const std::exception& error) {
        std::cerr << "development_codesign: " << error.what() << "\n";
        return 1;
    }
}
