/*
 * Feeds signed release metadata through the self-update checks and compares the outcome with an
 * expected message or error kind. The table test edits a sample release, signs the finished bytes
 * and sends them through verifyChain, which checks the signature first and the release second.
 * Signing comes after editing, so a bad field is not hidden behind a signature failure. The later
 * tests call single stages directly: signature text and keys, the channel pointer, the manifest
 * decoder and the sequence rule. Rewording an error message means changing the text expected here
 * too.
 */
#include <gtest/gtest.h>

#include <functional>

#include "selfupdate/SelfUpdateRelease.h"
#include "selfupdate/SelfUpdateFixtures.h"

namespace tandrel {
namespace {

using namespace tandrel::test;
using SelfUpdateVerification::TrustRootKeys;

// Serves as the current time in the two issue-time rows: an issue time of 00:05:00 is then 300 s
// ahead and still accepted, while 00:05:01 is 301 s ahead and refused.
constexpr double kIssued2026 = 1767225600;  // 2026-01-01T00:00:00Z

// One key pair per channel. roots() must list the stable key first and the beta key second,
// because verification picks the root by channel; swapping them would make correctly signed
// manifests fail.
struct Keys {
    TestSigningKey stable;
    TestSigningKey beta;
    TrustRootKeys roots() const { return {stable.rawPublicKey(), beta.rawPublicKey()}; }
};

// The text of the whole chain over bytes (signature, then release), or "candidate" / "none".
std::string verifyChain(const Keys& keys, const std::string& manifest, const std::string& signature,
                        SelfUpdateChannel channel, double now, const std::string& installedVersion = "1.1.0",
                        const std::string& installedBuild = "110", std::uint64_t lastAccepted = 0,
                        OperatingSystemVersion os = {14, 0, 0}) {
    // The selected channel and the current time go only into this call, so the wrong-channel,
    // not-yet-valid and expired messages come from here and not from verifyRelease.
    auto verified = SelfUpdateVerification::verifyManifestSignature(manifest, signature, channel, now, keys.roots());
    if (!verified) return describe(verified.error());
    // The pointer copies its ID and sequence from the manifest just verified, so the two agree in
    // each row and a pointer mismatch cannot mask the result. SequenceMayNotMoveBackwards covers
    // the mismatch.
    auto pointer = SelfUpdateChannelPointer{verified->releaseID, verified->sequence,
                                            *Url::parse("https://releases.tandrel.test/manifests/stable/m.json"),
                                            *Url::parse("https://releases.tandrel.test/manifests/stable/m.sig")};
    // The host is spelled in mixed case while the pointer URLs above are in lower case, so a row
    // could not reach "candidate" if hosts were compared letter by letter.
    auto release = SelfUpdateVerification::verifyRelease(pointer, *verified, installedVersion, installedBuild,
                                                         lastAccepted, os, "Releases.Tandrel.TEST");
    // Two levels are unpacked here: a failed result holds an error, while a successful one may
    // still hold no release. The latter becomes "none", as when version and build equal the
    // installed ones.
    if (!release) return describe(release.error());
    return *release ? "candidate" : "none";
}

TEST(SelfUpdateVerificationTest, ManifestBytesAndReleasesTable) {
    Keys keys;
    // One table row. The fields follow the order of the initializers below, so a new field must be
    // added at the same place in the rows.
    struct Case {
        std::string name;
        // May be null, which leaves the sample release as it is.
        std::function<void(SignedRelease&)> change;
        // A null reshape selects the branch in the loop that builds a manifest with a mismatched
        // artifact URL.
        std::function<std::string(const std::string&)> reshape;  // the published bytes from the canonical ones
        SelfUpdateChannel channel = SelfUpdateChannel::stable;
        // False signs with the beta key. A manifest for the beta channel signed with the stable
        // key is refused as having an invalid signature, so one channel's key does not vouch for
        // the other.
        bool signWithStable = true;
        double now = kMidValidity;
        std::string installedVersion = "1.1.0";
        std::string installedBuild = "110";
        std::string expected;
    };
    auto same = [](const std::string& bytes) { return bytes; };
    // An explicit null still decodes, but absent notes are left out of the canonical form, so the
    // published bytes differ from the re-encoded ones and are refused.
    auto setNotesNull = [](const std::string& bytes) {
        auto json = nlohmann::json::parse(bytes);
        json["releaseNotes"] = nullptr;
        return json.dump();
    };
    // The members are added as zeta, then alpha, yet the error names alpha first: the list is in
    // alphabetical order, not in order of insertion.
    auto addMembers = [](const std::string& bytes) {
        auto json = nlohmann::json::parse(bytes);
        json["zeta"] = 1;
        json["alpha"] = 2;
        return *encodeJson(json);
    };
    // Version is compared before build. With 2.0.0 on both sides the build decides: 41 over 40 is
    // a candidate, 39 under 40 a downgrade. A higher build does not rescue an older version, so
    // 2.0.9 build 50 is refused over 2.1.0 build 40. A pre-release suffix does not count as older
    // here: 2.0.0-beta.1 build 41 is offered over 2.0.0 build 40. An installed 0.0.0 build 0 is an
    // error, not a version that anything may replace.
    const std::vector<Case> cases{
        {"valid", nullptr, same, SelfUpdateChannel::stable, true, kMidValidity, "1.1.0", "110", "candidate"},
        {"trailing newline", nullptr, [](const std::string& b) { return b + "\n"; }, SelfUpdateChannel::stable, true,
         kMidValidity, "1.1.0", "110", "The release manifest is not in its required canonical form."},
        {"pretty printed", nullptr, [](const std::string& b) { return nlohmann::json::parse(b).dump(2); },
         SelfUpdateChannel::stable, true, kMidValidity, "1.1.0", "110",
         "The release manifest is not in its required canonical form."},
        {"escaped slashes", nullptr,
         [](const std::string& b) {
             // JSON reads \/ and / as the same character, so a/b written as a\/b parses to equal
             // data. The row shows that the canonical check looks at the bytes and not at the
             // parsed values.
             std::string out;
             for (char c : b) out += c == '/' ? std::string("\\/") : std::string(1, c);
             return out;
         },
         SelfUpdateChannel::stable, true, kMidValidity, "1.1.0", "110",
         "The release manifest is not in its required canonical form."},
        {"null release notes", nullptr, setNotesNull, SelfUpdateChannel::stable, true, kMidValidity, "1.1.0", "110",
         "The release manifest is not in its required canonical form."},
        {"unknown members", nullptr, addMembers, SelfUpdateChannel::stable, true, kMidValidity, "1.1.0", "110",
         "The release manifest contains unsupported fields in manifest: alpha, zeta."},
        {"issued 300 s ahead", [](SignedRelease& r) { r.issuedAt = "2026-01-01T00:05:00Z"; }, same,
         SelfUpdateChannel::stable, true, kIssued2026, "1.1.0", "110", "candidate"},
        {"issued 301 s ahead", [](SignedRelease& r) { r.issuedAt = "2026-01-01T00:05:01Z"; }, same,
         SelfUpdateChannel::stable, true, kIssued2026, "1.1.0", "110",
         "The release manifest is not valid yet. Check this computer's date and time."},
        {"fractional issue time", [](SignedRelease& r) { r.issuedAt = "2026-01-01T00:00:00.250Z"; }, same,
         SelfUpdateChannel::stable, true, kMidValidity, "1.1.0", "110", "candidate"},
        {"now at expiry", [](SignedRelease& r) { r.expiresAt = "2026-06-01T00:00:00Z"; }, same,
         SelfUpdateChannel::stable, true, kMidValidity, "1.1.0", "110",
         "The release manifest has expired. Tandrel will check for fresh release metadata."},
        {"expiry equals issue", [](SignedRelease& r) { r.expiresAt = r.issuedAt; }, same, SelfUpdateChannel::stable,
         true, kMidValidity, "1.1.0", "110", "The release manifest expires before it was issued."},
        {"stable-signed beta on beta", [](SignedRelease& r) { r.channel = "beta"; }, same, SelfUpdateChannel::beta, true,
         kMidValidity, "1.1.0", "110",
         "The release manifest signature is invalid. The update was not downloaded or installed."},
        {"beta manifest on stable", [](SignedRelease& r) { r.channel = "beta"; }, same, SelfUpdateChannel::stable, true,
         kMidValidity, "1.1.0", "110", "A beta release cannot be installed on the stable channel."},
        {"build 41 over 40", [](SignedRelease& r) { r.version = "2.0.0", r.build = "41"; }, same,
         SelfUpdateChannel::stable, true, kMidValidity, "2.0.0", "40", "candidate"},
        {"build 39 under 40", [](SignedRelease& r) { r.version = "2.0.0", r.build = "39"; }, same,
         SelfUpdateChannel::stable, true, kMidValidity, "2.0.0", "40",
         "The signed release would downgrade Tandrel. The update was blocked."},
        {"older version", [](SignedRelease& r) { r.version = "2.0.9", r.build = "50"; }, same,
         SelfUpdateChannel::stable, true, kMidValidity, "2.1.0", "40",
         "The signed release would downgrade Tandrel. The update was blocked."},
        {"beta pre-release of the same numbers",
         [](SignedRelease& r) { r.version = "2.0.0-beta.1", r.build = "41", r.channel = "beta"; }, same,
         SelfUpdateChannel::beta, false, kMidValidity, "2.0.0", "40", "candidate"},
        {"the installed release", [](SignedRelease& r) { r.version = "2.0.0", r.build = "40"; }, same,
         SelfUpdateChannel::stable, true, kMidValidity, "2.0.0", "40", "none"},
        {"no installed version", nullptr, same, SelfUpdateChannel::stable, true, kMidValidity, "0.0.0", "0",
         "The signed release version/build could not be ordered safely. The update was blocked."},
        {"wrong SHA directory", nullptr,
         nullptr, SelfUpdateChannel::stable, true, kMidValidity, "1.1.0", "110",
         "The signed release referenced a mutable artifact location. Nothing was downloaded or installed."},
        {"zero byte count", [](SignedRelease& r) { r.byteCount = 0; }, same, SelfUpdateChannel::stable, true,
         kMidValidity, "1.1.0", "110", "The universal2 release artifact has an invalid byte count."},
        {"minimum OS 14.0.1", [](SignedRelease& r) { r.minimumOS = "14.0.1"; }, same, SelfUpdateChannel::stable, true,
         kMidValidity, "1.1.0", "110", "This Tandrel update requires a newer system (compatibility level 14.0.1 or later)."},
        {"minimum OS with four parts", [](SignedRelease& r) { r.minimumOS = "14.0.1.9"; }, same,
         SelfUpdateChannel::stable, true, kMidValidity, "1.1.0", "110",
         "The release manifest has invalid minimum macOS metadata."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh release per row keeps one row's edits from reaching the next.
        SignedRelease release;
        if (c.change) c.change(release);
        std::string bytes;
        if (c.reshape) {
            bytes = c.reshape(release.manifest());
        } else {  // the artifact URL names another digest directory than the signed digest
            auto json = release.manifestJson();
            // Only the copy gets the other digest, and only its URL is taken over. The manifest
            // keeps the sha256 of release, so the URL and the signed digest disagree.
            SignedRelease other = release;
            other.sha256 = std::string(64, 'c');
            json["artifacts"][0]["url"] = other.artifactURL();
            bytes = *encodeJson(json);
        }
        // The signature covers the final bytes, after change and reshape. The row with a beta
        // manifest on the stable channel is signed with the stable key, so it fails on its channel
        // and not on its signature.
        const auto& signer = c.signWithStable ? keys.stable : keys.beta;
        EXPECT_EQ(verifyChain(keys, bytes, SignedRelease::signature(signer, bytes), c.channel, c.now,
                              c.installedVersion, c.installedBuild),
                  c.expected);
    }
}

TEST(SelfUpdateVerificationTest, SignatureTextAndTrustRoots) {
    Keys keys;
    const std::string manifest = SignedRelease().manifest();
    const std::string base64 = base64Encode(ByteView(keys.stable.sign(manifest)));
    // Manifest, channel and time stay fixed, so a differing result can come only from the
    // signature text or the keys.
    auto check = [&](const std::string& signature, const TrustRootKeys& roots) {
        auto result = SelfUpdateVerification::verifyManifestSignature(manifest, signature, SelfUpdateChannel::stable,
                                                                      kMidValidity, roots);
        return result ? std::string("ok") : describe(result.error());
    };
    const std::string malformed = "The release manifest signature is malformed.";
    // Whitespace around the signature text is tolerated, such as the line end of a signature file,
    // but a line break inside it is not.
    EXPECT_EQ(check("  " + base64 + "\r\n", keys.roots()), "ok");
    EXPECT_EQ(check(base64.substr(0, 20) + "\n" + base64.substr(20), keys.roots()), malformed);
    // The decoded length must be exact. 63 bytes encode to 84 characters, but 65 bytes give 88,
    // just as 64 do, so checking the text length alone would let the longer one through.
    EXPECT_EQ(check(base64Encode(ByteView(std::string(63, 'x'))), keys.roots()), malformed);
    EXPECT_EQ(check(base64Encode(ByteView(std::string(65, 'x'))), keys.roots()), malformed);
    // The signature is good in this check and the next, so the refusal comes from the key.
    // Undecodable key text and a raw key of 31 bytes both count as an unavailable key.
    EXPECT_EQ(check(base64, TrustRootKeys::fromBase64("not base64!", "")),
              "Tandrel's stable release verification key is unavailable.");
    EXPECT_EQ(check(base64, TrustRootKeys{std::string(31, 'k'), std::nullopt}),
              "Tandrel's stable release verification key is unavailable.");
}

TEST(SelfUpdateVerificationTest, PointerValidation) {
    using Kind = SelfUpdateSignedReleaseError::Kind;
    const SignedRelease release;
    auto pointerWith = [&](const std::function<void(nlohmann::json&)>& change) {
        auto json = nlohmann::json::parse(release.pointer());
        change(json);
        return *encodeJson(json);
    };
    // Turns the result round: nullopt means the pointer was accepted, a value is the kind of
    // refusal.
    auto validate = [](const std::string& data, SelfUpdateChannel channel = SelfUpdateChannel::stable) {
        auto result = SelfUpdateChannelPointer::validate(data, channel, kStorageHost);
        return result ? std::optional<Kind>{} : std::optional<Kind>(result.error().kind);
    };
    EXPECT_EQ(validate(release.pointer()), std::nullopt);
    EXPECT_EQ(validate(release.pointer(), SelfUpdateChannel::beta), Kind::unsafeMetadataURL);
    // Scheme and host are matched without regard to letter case, and the path may have a directory
    // in front of manifests/stable.
    EXPECT_EQ(validate(pointerWith([](auto& j) {
                  j["manifestURL"] = "HTTPS://RELEASES.TANDREL.TEST/storage/manifests/stable/m.json";
              })),
              std::nullopt);
    // One URL each with user information, a fragment, a foreign host and plain http. They go into
    // signatureURL, so this address is checked as well as manifestURL.
    for (std::string bad : {"https://user@releases.tandrel.test/manifests/stable/m.json",
                            "https://releases.tandrel.test/manifests/stable/m.json#x",
                            "https://elsewhere.test/manifests/stable/m.json",
                            "http://releases.tandrel.test/manifests/stable/m.json"})
        EXPECT_EQ(validate(pointerWith([&](auto& j) { j["signatureURL"] = bad; })), Kind::unsafeMetadataURL) << bad;
    EXPECT_EQ(validate(pointerWith([](auto& j) { j["extra"] = 1; })), Kind::malformedPointer);
    // The sequence must be a JSON number of at least 1; a numeric string is not converted.
    EXPECT_EQ(validate(pointerWith([](auto& j) { j["sequence"] = "7"; })), Kind::malformedPointer);
    EXPECT_EQ(validate(pointerWith([](auto& j) { j["sequence"] = 0; })), Kind::malformedPointer);
    EXPECT_EQ(validate(pointerWith([](auto& j) { j.erase("releaseID"); })), Kind::malformedPointer);

    // Exactly at the cap the pointer is parsed; one byte more is refused before parsing.
    std::string padded = release.pointer();
    // The spaces go in front of the closing brace, where JSON ignores them. The pointer thus stays
    // valid at full size, which also shows that it need not be canonical, unlike the manifest. The
    // sample must be shorter than the cap, or the unsigned subtraction would wrap.
    padded.insert(padded.size() - 1, std::string(SelfUpdateChannelPointer::maximumBytes - padded.size(), ' '));
    EXPECT_EQ(validate(padded), std::nullopt);
    padded.insert(padded.size() - 1, " ");
    EXPECT_EQ(validate(padded), Kind::malformedPointer);
}

TEST(SelfUpdateVerificationTest, RecordDecodingAndRelease) {
    SignedRelease release;
    // Decodes without a signature or canonical check, so dump() is good enough for the edited
    // JSON.
    auto decode = [&](const std::function<void(nlohmann::json&)>& change) {
        auto json = release.manifestJson();
        change(json);
        return SelfUpdateReleaseManifest::decodeValidated(json.dump());
    };
    const auto malformed = SelfUpdateManifestError(SelfUpdateManifestError::Kind::malformedJSON);
    // Enumerated texts must match exactly, including letter case, and a negative sequence is
    // refused instead of wrapping to a huge unsigned number.
    EXPECT_EQ(decode([](auto& j) { j["channel"] = "Stable"; }).error(), malformed);
    EXPECT_EQ(decode([](auto& j) { j["artifacts"][0]["architecture"] = "universal"; }).error(), malformed);
    EXPECT_EQ(decode([](auto& j) { j["sequence"] = -1; }).error(), malformed);
    // Artifacts are numbered from 0 in messages, so the appended second entry is reported as
    // artifact 1.
    auto secondArtifact = decode([&](auto& j) {
        j["artifacts"].push_back(
            {{"architecture", "arm64"}, {"url", release.artifactURL()}, {"byteCount", 1}, {"sha256", release.sha256}, {"x", 1}});
    });
    EXPECT_EQ(secondArtifact.error().description(),
              "The release manifest contains unsupported fields in artifact 1: x.");

    auto manifest = decode([](auto& j) { j["releaseNotes"] = "Fixes"; });
    ASSERT_TRUE(manifest);
    EXPECT_EQ(TandrelRelease::fromManifest(*manifest).toJson().dump(), R"({"body":"Fixes","tag_name":"v1.2.0"})");
    // Without notes the body member is left out instead of being written as null. Clearing them
    // also brings the manifest back to the sample, so encoding it again must give the original
    // bytes.
    manifest->releaseNotes.reset();
    EXPECT_EQ(TandrelRelease::fromManifest(*manifest).toJson().dump(), R"({"tag_name":"v1.2.0"})");
    EXPECT_EQ(*manifest->canonicalJSON(), release.manifest());

    // Only a universal2 artifact is ever chosen.
    manifest->artifacts[0].architecture = SelfUpdateArtifactArchitecture::arm64;
    // Taken from the same sample release so that ID and sequence match the manifest; otherwise the
    // pointer mismatch could be reported instead of the missing artifact.
    auto pointer = *SelfUpdateChannelPointer::validate(release.pointer(), SelfUpdateChannel::stable, kStorageHost);
    auto result = SelfUpdateVerification::verifyRelease(pointer, *manifest, "1.0.0", "100", 0, {14, 0, 0}, kStorageHost);
    EXPECT_EQ(describe(result.error()), "The signed release does not contain a compatible Tandrel artifact.");
    // Missing parts count as zero, so "14" is met by 14.0.0, while 14.0.1 is higher in its third
    // part.
    EXPECT_TRUE(SelfUpdateVerification::meetsMinimumOS({14, 0, 0}, "14"));
    EXPECT_FALSE(SelfUpdateVerification::meetsMinimumOS({14, 0, 0}, "14.0.1"));
}

TEST(SelfUpdateVerificationTest, SequenceMayNotMoveBackwards) {
    SignedRelease release;
    auto manifest = *SelfUpdateReleaseManifest::decodeValidated(release.manifest());
    auto pointer = *SelfUpdateChannelPointer::validate(release.pointer(), SelfUpdateChannel::stable, kStorageHost);
    auto verify = [&](std::uint64_t lastAccepted) {
        return SelfUpdateVerification::verifyRelease(pointer, manifest, "1.0.0", "100", lastAccepted, {14, 0, 0},
                                                     kStorageHost);
    };
    // A sequence equal to the last accepted one passes, so the same release can be checked again;
    // only a lower one is refused.
    EXPECT_TRUE(verify(release.sequence).has_value());
    EXPECT_EQ(describe(verify(release.sequence + 1).error()),
              "The signed release sequence moved backwards. The update was blocked.");
    // Now the pointer is one ahead of the manifest. Passing 0 as the last accepted sequence rules
    // out the backwards error.
    pointer.sequence += 1;
    EXPECT_EQ(describe(verify(0).error()),
              "The signed release did not match the selected channel pointer. Nothing was downloaded or installed.");
}

}  // namespace
}  // namespace tandrel
