/*
 * Checks that a downloaded archive is accepted only when it fits the public key stored in the
 * installed app. A shared fixture signs generated bytes with a test key and writes both the app
 * bundle and the archive; the tests then read the key back, check the metadata alone, and verify
 * the bytes from memory or from a file. Failures are told apart by error value. An app without a
 * key asks for no signature, so reading the key must keep "no key" apart from "key unusable" and
 * "bundle unreadable".
 */
#include "model/SparkleSignature.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/BundleBuilder.h"
#include "support/TempDir.h"
#include "support/TestSigningKey.h"

namespace tandrel {
namespace {

using Error = SparkleSignatureValidationError;

using test::TestSigningKey;

Url url(std::string_view text) { return *Url::parse(text); }

// A consistent set of app, archive and metadata that verifies as built; tests break one part at a
// time. The directory and the key are declared first because the constructor body writes into the
// one and signs with the other.
struct SignedArtifact {
    test::TempDir dir;
    TestSigningKey key;
    std::string bytes;
    std::filesystem::path app;
    std::filesystem::path artifact;
    SparkleSignatureMetadata metadata;

    SignedArtifact() {
        bytes = std::string(256 * 1024, '\0');
        // Multiplying by 131 alone would repeat every 256 bytes; mixing in the shifted index
        // changes that. Byte 0 is 0, while byte 256 is 0 xor 2, which is 2. The whole pattern
        // repeats only after 32768 bytes.
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 7));
        app = test::BundleBuilder(dir.path())
                  .name("Fixture")
                  .extra("SUPublicEDKey", "\n  " + base64Encode(key.rawPublicKey()) + "\n")
                  .write();
        artifact = dir.write("a.zip", bytes);
        metadata.artifactURL = url("https://ex.test/a.zip");
        // The signature covers the raw archive bytes, so it must be made after they are final.
        metadata.edSignature = base64Encode(key.sign(bytes));
        metadata.fileLength = static_cast<std::int64_t>(bytes.size());
    }
};

TEST(SparkleSignature, ArtifactSignedWithTheInstalledKeyVerifies) {
    SignedArtifact fixture;
    // The result has two layers: the outer one says whether the bundle could be read, the inner
    // one whether it holds a key. Both are asserted before the key is used.
    const auto key = installedSparklePublicKey(fixture.app);
    ASSERT_TRUE(key.has_value());
    ASSERT_TRUE(key->has_value());  // the line breaks around it are trimmed

    const Url selected = url("https://ex.test/a.zip");
    EXPECT_TRUE(validateSparkleSignatureMetadata(*key, fixture.metadata, selected).has_value());
    EXPECT_TRUE(verifySparkleSignatureFile(fixture.artifact, *key, fixture.metadata, selected).has_value());
    EXPECT_TRUE(verifySparkleSignature(fixture.bytes, *key, fixture.metadata, selected).has_value());

    // The metadata as a candidate's payload carries it.
    const auto fromPayload = SparkleSignatureMetadata::fromPayload({
        {"sparkleSignatureArtifactURL", "https://ex.test/a.zip"},
        {"sparkleEdSignature", *fixture.metadata.edSignature},
        {"sparkleFileLength", std::to_string(fixture.bytes.size())},
    });
    // The payload carries text only, so equality needs "262144" to come back as the number 262144
    // and the address as an equal URL.
    EXPECT_EQ(fromPayload, fixture.metadata);
}

TEST(SparkleSignature, EachBrokenBindingFailsWithItsSentence) {
    SignedArtifact fixture;
    const std::string key = base64Encode(fixture.key.rawPublicKey());
    const Url selected = url("https://ex.test/a.zip");

    // One bit changes in the middle, at offset 131072. The length stays the same, so a length
    // comparison could not notice it and the signature has to.
    std::string flipped = fixture.bytes;
    flipped[flipped.size() / 2] ^= 0x01;
    const auto flippedFile = fixture.dir.write("flipped.zip", flipped);

    // Edits a copy, so no row's change leaks into the shared fixture or into another row.
    auto with = [&](auto change) {
        SparkleSignatureMetadata metadata = fixture.metadata;
        change(metadata);
        return metadata;
    };
    // Cut before encoding: 63 bytes become 84 base64 characters without padding, where the full 64
    // bytes become 88.
    const std::string shortSignature = base64Encode(fixture.key.sign(fixture.bytes).substr(0, 63));

    struct Case {
        const char* what;
        std::optional<std::string> key;
        SparkleSignatureMetadata metadata;
        std::filesystem::path artifact;
        Error expected;
    };
    // Keys of 31, 32 and 33 bytes all encode to 44 characters, so the size must be checked after
    // decoding. Artifact addresses must match exactly, even in the letter case of the host. The
    // row with a bad key and empty metadata fixes the order: the key is judged first.
    const Case cases[] = {
        {"one flipped byte", key, fixture.metadata, flippedFile, Error::invalidSignature},
        {"URL with a trailing slash", key, with([](auto& m) { m.artifactURL = url("https://ex.test/a.zip/"); }),
         fixture.artifact, Error::artifactURLMismatch},
        {"URL in other letter case", key, with([](auto& m) { m.artifactURL = url("https://EX.test/a.zip"); }),
         fixture.artifact, Error::artifactURLMismatch},
        {"key with a line break inside", key.substr(0, 20) + "\n" + key.substr(20), fixture.metadata,
         fixture.artifact, Error::invalidInstalledPublicKey},
        {"key of 31 bytes", base64Encode(fixture.key.rawPublicKey().substr(0, 31)), fixture.metadata,
         fixture.artifact, Error::invalidInstalledPublicKey},
        {"key of 33 bytes", base64Encode(fixture.key.rawPublicKey() + "x"), fixture.metadata, fixture.artifact,
         Error::invalidInstalledPublicKey},
        {"empty key", std::string(), fixture.metadata, fixture.artifact, Error::invalidInstalledPublicKey},
        {"invalid key before missing metadata", std::string("not base64!"), SparkleSignatureMetadata{},
         fixture.artifact, Error::invalidInstalledPublicKey},
        {"no artifact URL", key, with([](auto& m) { m.artifactURL.reset(); }), fixture.artifact,
         Error::missingSignatureMetadata},
        {"empty signature", key, with([](auto& m) { m.edSignature = ""; }), fixture.artifact,
         Error::missingSignatureMetadata},
        {"signature not base64", key, with([](auto& m) { m.edSignature = "abc$"; }), fixture.artifact,
         Error::invalidSignatureEncoding},
        {"63-byte signature", key, with([&](auto& m) { m.edSignature = shortSignature; }), fixture.artifact,
         Error::invalidSignature},
        {"unreadable artifact", key, fixture.metadata, fixture.dir.path() / "missing.zip", Error::unreadableArtifact},
    };
    for (const Case& c : cases) {
        const auto result = verifySparkleSignatureFile(c.artifact, c.key, c.metadata, selected);
        // Must stop here on success, because reading the error of a result that holds a value is
        // undefined. It also ends the test, so later rows do not run.
        ASSERT_FALSE(result.has_value()) << c.what;
        EXPECT_EQ(result.error(), c.expected) << c.what;
    }

    // The sentences are compared word for word, so rewording one means changing it here too.
    EXPECT_EQ(description(Error::invalidSignature),
              "The downloaded update does not match the publisher's Sparkle signature. Nothing was extracted or "
              "installed.");
    EXPECT_EQ(description(Error::artifactURLMismatch),
              "The Sparkle signature belongs to a different update artifact. Nothing was extracted or installed.");
    EXPECT_EQ(description(Error::invalidInstalledPublicKey),
              "The installed app has an invalid Sparkle public key. Nothing was extracted or installed.");

    // The checks before download already refuse what needs no bytes.
    EXPECT_EQ(validateSparkleSignatureMetadata(key, with([](auto& m) { m.edSignature.reset(); }), selected).error(),
              Error::missingSignatureMetadata);
    // A 63-byte signature is well-formed base64: only the verification refuses it.
    EXPECT_TRUE(validateSparkleSignatureMetadata(key, with([&](auto& m) { m.edSignature = shortSignature; }), selected)
                    .has_value());
}

// A missing key differs from an empty one, which the table above refuses. Here the address
// differs, the metadata is blank and the file does not exist, yet all three calls succeed, so the
// key is looked at before anything else.
TEST(SparkleSignature, NoInstalledKeyAsksForNoSignature) {
    SignedArtifact fixture;
    const Url selected = url("https://ex.test/other.zip");
    EXPECT_TRUE(validateSparkleSignatureMetadata(std::nullopt, SparkleSignatureMetadata{}, selected).has_value());
    EXPECT_TRUE(verifySparkleSignature("anything", std::nullopt, SparkleSignatureMetadata{}, selected).has_value());
    EXPECT_TRUE(verifySparkleSignatureFile(fixture.dir.path() / "missing", std::nullopt, SparkleSignatureMetadata{},
                                           selected)
                    .has_value());
}

TEST(SparkleSignature, InstalledKeyReading) {
    test::TempDir dir;
    const auto plain = test::BundleBuilder(dir.path()).name("Plain").write();
    const auto absent = installedSparklePublicKey(plain);
    ASSERT_TRUE(absent.has_value());
    EXPECT_EQ(*absent, std::nullopt);

    // A key entry of the wrong type is an error, not an absent key; otherwise the app would pass
    // as one that needs no signature.
    const auto number = test::BundleBuilder(dir.path()).name("Number").extra("SUPublicEDKey", 42).write();
    EXPECT_EQ(installedSparklePublicKey(number).error(), Error::invalidInstalledPublicKey);

    // Only a string entry is accepted, even though a plist can hold binary data directly.
    const auto data = test::BundleBuilder(dir.path())
                          .name("Data")
                          .rawInfoPlist(R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>SUPublicEDKey</key><data>AAEC</data></dict></plist>)")
                          .write();
    EXPECT_EQ(installedSparklePublicKey(data).error(), Error::invalidInstalledPublicKey);

    // A well-formed plist whose root is an array cannot be searched for the key, so it counts as
    // unreadable although the key's name appears in it.
    const auto array = test::BundleBuilder(dir.path())
                           .name("Array")
                           .rawInfoPlist(R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><array><string>SUPublicEDKey</string></array></plist>)")
                           .write();
    EXPECT_EQ(installedSparklePublicKey(array).error(), Error::unreadableInstalledTrustMetadata);

    const auto garbage = test::BundleBuilder(dir.path()).name("Garbage").rawInfoPlist("not a plist").write();
    EXPECT_EQ(installedSparklePublicKey(garbage).error(), Error::unreadableInstalledTrustMetadata);

    // A bundle that does not exist must fail too: reported as "no key", it would switch
    // verification off.
    EXPECT_EQ(installedSparklePublicKey(dir.path() / "Missing.app").error(), Error::unreadableInstalledTrustMetadata);
}

}  // namespace
}  // namespace tandrel
