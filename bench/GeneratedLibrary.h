#pragma once

// The applications a large-library benchmark generates, as installed applications come: an icon,
// and thin, fat and script executables in turn, so that a scan reads each one's architectures with
// its tools as it does over a real library.

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/BundleBuilder.h"

namespace tandrel::bench {

// The update key the generated applications carry, and a signature of that form for their feeds'
// archives.
inline constexpr const char* kGeneratedPublicKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
inline constexpr const char* kGeneratedSignature =
    "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+Pw==";

// A generated application's feed: one release, `version`, whose build number is `build` (the
// version itself when empty).
inline std::string generatedFeed(const std::string& version, const std::string& build = {}) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<rss version=\"2.0\" xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\">\n"
           "<channel><title>Example</title>\n<item><title>Example " + version + "</title>"
           "<pubDate>Mon, 07 Dec 2026 10:00:00 +0000</pubDate>\n"
           "<sparkle:version>" + (build.empty() ? version : build) + "</sparkle:version><sparkle:shortVersionString>" +
           version + "</sparkle:shortVersionString>\n"
           "<enclosure url=\"https://downloads.example.com/example-" + version + ".zip\" length=\"4096\""
           " type=\"application/octet-stream\" sparkle:edSignature=\"" + std::string(kGeneratedSignature) + "\"/>\n"
           "</item></channel></rss>\n";
}

// Gives the `index`th generated bundle named `name` its icon (the AppIcon.icns `icon`) and its
// executable; the caller writes it.
inline void addIconAndExecutable(test::BundleBuilder& bundle, int index, const std::string& name, const std::string& icon) {
    bundle.extra("CFBundleIconFile", "AppIcon").file("Contents/Resources/AppIcon.icns", icon);
    switch (index % 4) {
    case 0: bundle.executable(name, {"arm64"}); break;
    case 1: bundle.executable(name, {"x86_64"}); break;
    case 2: bundle.executable(name, {"arm64", "x86_64"}); break;
    default:
        bundle.noExecutable().extra("CFBundleExecutable", name).file("Contents/MacOS/" + name, "#!/bin/sh\nexit 0\n");
        break;
    }
}

// Writes the `index`th generated application, "App<index>", into `folder`: version 1.0 of build
// `build`, its Sparkle feed at `feedBase` + "/App<index>.xml" signed with `publicKey`, its icon
// (`icon`) and its executable.
inline void writeGeneratedApp(const std::filesystem::path& folder, int index, const std::string& feedBase,
                              const std::string& publicKey, const std::string& icon, const std::string& build = "1.0") {
    const std::string name = "App" + std::to_string(index);
    test::BundleBuilder bundle(folder);
    bundle.name(name)
        .bundleIdentifier("com.example.app" + std::to_string(index))
        .version("1.0")
        .build(build)
        .extra("SUFeedURL", feedBase + "/" + name + ".xml")
        .extra("SUPublicEDKey", publicKey);
    addIconAndExecutable(bundle, index, name, icon);
    bundle.write();
}

// Installed applications were written long before a launch: once the files are older than the
// file system's clock can blur, a scan keeps its read memos, as it does for a library that has not
// just been written. Waits until `newest` (the last file written) is that old.
inline void awaitSettled(const std::filesystem::path& newest) {
    const auto written = std::filesystem::last_write_time(newest);
    while (std::filesystem::file_time_type::clock::now() - written < std::chrono::milliseconds(2500))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

}  // namespace tandrel::bench
