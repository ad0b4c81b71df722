/*
 * Builds the release that a local server offers to the self-update in tests. The fields of
 * SignedRelease feed the paths, the paths feed the URLs in the pointer and the manifest, and
 * publish() routes those same paths, so the documents lead to one another. A test sets the fields
 * first and publishes last, because the texts are made at the time of the call. The two small
 * classes near the end stand in for installing and relaunching where a test stops before either.
 */
#pragma once

#include <string>

#include "base/Crypto.h"
#include "base/Json.h"
#include "selfupdate/SelfUpdateRelease.h"
#include "selfupdate/SelfUpdateService.h"
#include "support/LocalHttpServer.h"
#include "support/TestSigningKey.h"

namespace tandrel::test {

inline constexpr std::string_view kStorageHost = "releases.tandrel.test";

// A signed release of the stable channel: version 1.2.0 build 120, valid from 2026-01-01 for a year,
// with a universal2 artifact at its content-addressed path.
struct SignedRelease {
    std::string version = "1.2.0";
    std::string build = "120";
    // Stands in both the pointer and the manifest, so one change here keeps the two in step.
    std::uint64_t sequence = 7;
    std::string channel = "stable";
    std::string issuedAt = "2026-01-01T00:00:00Z";
    std::string expiresAt = "2027-01-01T00:00:00Z";
    std::string minimumOS = "13.0";
    // Sixty-four hex digits, the length of a SHA-256, but not the hash of a real artifact. A test
    // that really downloads sets this and byteCount from its image before publishing.
    std::string sha256 = std::string(64, 'a');
    std::int64_t byteCount = 1024;
    std::string releaseID = "rel-2026-0001";

    // With the defaults the part after tandrel-releases is
    // /artifacts/stable/1.2.0/120/universal2/, then the hash, then
    // /Tandrel-1.2.0-120-universal2.dmg. A changed hash therefore also moves the artifact.
    std::string artifactPath() const {
        return "/storage/v1/object/public/tandrel-releases/artifacts/" + channel + "/" + version + "/" + build +
               "/universal2/" + sha256 + "/Tandrel-" + version + "-" + build + "-universal2.dmg";
    }
    std::string artifactURL() const { return "https://" + std::string(kStorageHost) + artifactPath(); }
    std::string manifestPath() const {
        return "/storage/v1/object/public/tandrel-releases/manifests/" + channel + "/" + releaseID + ".json";
    }
    std::string signaturePath() const { return manifestPath() + ".sig"; }
    std::string pointerPath() const {
        return "/storage/v1/object/public/tandrel-releases/channels/" + channel + "/latest.json";
    }

    nlohmann::json manifestJson() const {
        return {{"schemaVersion", 1},
                {"releaseID", releaseID},
                {"sequence", sequence},
                {"version", version},
                {"build", build},
                {"channel", channel},
                {"issuedAt", issuedAt},
                {"expiresAt", expiresAt},
                {"minimumOS", minimumOS},
                {"artifacts",
                 nlohmann::json::array({{{"architecture", "universal2"},
                                         {"url", artifactURL()},
                                         {"byteCount", byteCount},
                                         {"sha256", sha256}}})}};
    }
    std::string manifest() const { return *encodeJson(manifestJson()); }
    std::string pointer() const {
        return *encodeJson(nlohmann::json{{"releaseID", releaseID},
                                          {"sequence", sequence},
                                          {"manifestURL", "https://" + std::string(kStorageHost) + manifestPath()},
                                          {"signatureURL", "https://" + std::string(kStorageHost) + signaturePath()}});
    }
    // The signature file is text: the raw signature in base64 with a line break at the end.
    static std::string signature(const TestSigningKey& key, const std::string& manifest) {
        return base64Encode(ByteView(key.sign(manifest))) + "\n";
    }
    // Serves the channel's pointer, the manifest signed with `key` and the artifact.
    void publish(LocalHttpServer& server, const TestSigningKey& key, CannedResponse artifact) const {
        // Encoded once and used for both the manifest and its signature, so that the signature
        // covers exactly the bytes served.
        const std::string text = manifest();
        server.route("GET", pointerPath(), CannedResponse::text(pointer()));
        server.route("GET", manifestPath(), CannedResponse::text(text));
        server.route("GET", signaturePath(), CannedResponse::text(signature(key, text)));
        server.route("GET", artifactPath(), std::move(artifact));
    }
};

// An installer that never installs, and a relauncher that accepts every hand-over, for tests of the
// screens over a real self-update service that never get as far as replacing the program.
class NoInstall final : public SelfUpdateInstalling {
public:
    SelfUpdateResult<SelfUpdateInstalledApplication> install(const std::filesystem::path&, const SelfUpdateReleaseManifest&,
                                                              const std::filesystem::path&, std::stop_token) override {
        // Fails as an ordinary installation failure, so the caller gets an error value and no
        // exception.
        return std::unexpected(SelfUpdateFailure(SelfUpdateError{SelfUpdateError::Kind::installFailed, "not here"}));
    }
};

class NoRelaunch final : public SelfUpdateRelaunching {
public:
    std::expected<void, std::string> relaunch(const SelfUpdateInstalledApplication&) override { return {}; }
};

// 2026-06-01T00:00:00Z
inline constexpr double kMidValidity = 1780272000;

}  // namespace tandrel::test
