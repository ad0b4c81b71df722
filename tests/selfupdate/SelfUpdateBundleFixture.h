#pragma once

// Application bundles of Tandrel as a release ships them, made at test time: Info.plist, a main
// executable, the relauncher (the build's real one, or a script in its place), the test root among
// the shipped anchors, signed with the test authority; and real UDIF disk images holding them.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/ProgramLocation.h"
#include "support/TestCodeSigner.h"
#include "support/UdifImageWriter.h"

namespace tandrel::test {

struct TandrelBundleSpec {
    std::string version = "1.1.0";
    std::string build = "101";
    std::string identifier = "com.tandrel.pro";  // the signing identifier
    std::string team = "K9TQMV3XRB";
    // The main executable: a file copied in, else a shell script.
    std::optional<std::filesystem::path> executable;
    std::string script = "#!/bin/sh\nexit 0\n";
    // The relauncher: the build's real one, a script in its place, or none at all.
    enum class Relauncher { real, script, none };
    Relauncher relauncher = Relauncher::real;
    std::string relauncherScript;
    // Extra Info.plist entries (raw XML inside the dictionary).
    std::string extraInfo;
    // The program's platform tools in Contents/tools, as the build's bundle carries them.
    bool tools = false;
};

inline void writeBundleFile(const std::filesystem::path& path, const std::string& bytes, std::filesystem::perms mode) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    std::filesystem::permissions(path, mode);
}

// "<folder>/<name>" (a .app), signed.
inline std::filesystem::path makeTandrelBundle(const std::filesystem::path& folder, const std::string& name,
                                               const TestCodeSigningAuthority& authority,
                                               const TandrelBundleSpec& spec = {}) {
    namespace fs = std::filesystem;
    const fs::path bundle = folder / name;
    const fs::path contents = bundle / "Contents";
    writeBundleFile(contents / "Info.plist",
                    R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
                    R"(<key>CFBundleExecutable</key><string>Tandrel</string>)"
                    R"(<key>CFBundleIdentifier</key><string>com.tandrel.pro</string>)"
                    R"(<key>CFBundleShortVersionString</key><string>)" +
                        spec.version + R"(</string><key>CFBundleVersion</key><string>)" + spec.build +
                        "</string><key>TandrelSelfUpdateChannel</key><string>stable</string>" + spec.extraInfo +
                        "</dict></plist>",
                    fs::perms(0644));
    if (spec.executable) {
        fs::create_directories(contents / "MacOS");
        fs::copy_file(*spec.executable, contents / "MacOS" / "Tandrel", fs::copy_options::overwrite_existing);
        fs::permissions(contents / "MacOS" / "Tandrel", fs::perms(0755));
    } else {
        writeBundleFile(contents / "MacOS" / "Tandrel", spec.script, fs::perms(0755));
    }
    writeBundleFile(contents / "Resources" / "a.txt", "sealed resource", fs::perms(0644));
    fs::create_directories(contents / "Resources" / "CodeSigning" / "AppleRoots");
    fs::copy_file(authority.rootFile(), contents / "Resources" / "CodeSigning" / "AppleRoots" / "root.pem",
                  fs::copy_options::overwrite_existing);
    const fs::path relauncher = contents / "Library" / "LaunchServices" / "com.tandrel.pro.Hopover";
    if (spec.relauncher == TandrelBundleSpec::Relauncher::real) {
        fs::create_directories(relauncher.parent_path());
        fs::copy_file(HOPOVER_PROGRAM, relauncher, fs::copy_options::overwrite_existing);
    } else if (spec.relauncher == TandrelBundleSpec::Relauncher::script) {
        writeBundleFile(relauncher, spec.relauncherScript, fs::perms(0755));
    }
    if (spec.tools) {
        const fs::path tools = contents / "tools";
        fs::create_directories(tools);
        fs::copy_file(ProgramLocation::current().tool("platformtools"), tools / "platformtools",
                      fs::copy_options::overwrite_existing);
        for (const char* name : {"hdiutil", "ditto", "codesign", "xattr", "open"})
            fs::create_symlink("platformtools", tools / name);
    }
    TestCodeSignerOptions options;
    options.identifier = spec.identifier;
    options.teamIdentifier = spec.team;
    options.identity = authority.issue(spec.team);
    signTestBundle(bundle, options);
    return bundle;
}

// A real UDIF image of the folder's contents (ISO 9660 with Rock Ridge inside, zlib chunks).
inline std::string diskImageOf(const std::filesystem::path& folder) {
    return writeUdifImage(makeIsoImage(folder), UdifChunks::zlib);
}

}  // namespace tandrel::test
