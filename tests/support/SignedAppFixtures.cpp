/*
 * Produces tiny script-based application bundles on disk and, when a team is given, signs them
 * under a root created for the fixture. The constructor first has the authority write its root
 * certificate, then loads that file back as the anchors, so signed bundles chain to the root that
 * anchors() holds. makeApp writes the unsigned bundle and then signs it in place.
 */
#include "support/SignedAppFixtures.h"

#include <stdexcept>

#include "support/BundleBuilder.h"

namespace tandrel::test {

SignedAppFixtures::SignedAppFixtures(const std::filesystem::path& folder) : authority_(folder) {
    auto anchors = CodeSigningAnchors::fromFiles({authority_.rootFile()});
    if (!anchors) throw std::runtime_error(anchors.error());
    anchors_ = std::move(*anchors);
}

std::filesystem::path SignedAppFixtures::makeApp(const std::filesystem::path& folder, const std::string& version,
                                                 const std::optional<std::string>& team, const std::string& name,
                                                 const std::string& bundleIdentifier) const {
    std::filesystem::create_directories(folder);
    const std::filesystem::path bundle = BundleBuilder(folder)
                                             .name(name)
                                             .bundleIdentifier(bundleIdentifier)
                                             .version(version)
                                             .build(version)
                                             .noExecutable()
                                             .extra("CFBundleExecutable", name)
                                             .file("Contents/MacOS/" + name, "#!/bin/sh\necho " + version + "\n")
                                             .file("Contents/Resources/notes.txt", name + " " + version + "\n")
                                             .write();
    // The signature covers the script's bytes and not its mode, so this step does not affect any
    // hash.
    std::filesystem::permissions(bundle / "Contents/MacOS" / name, std::filesystem::perms(0755));
    if (team) {
        TestCodeSignerOptions options;
        options.identifier = bundleIdentifier;
        options.teamIdentifier = *team;
        // The certificate is issued for the same team that the code directory names, so the two
        // agree.
        options.identity = authority_.issue(*team);
        signTestBundle(bundle, options);
    }
    return bundle;
}

}  // namespace tandrel::test
