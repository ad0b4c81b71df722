/*
 * Checks hashing, keyed hashing, signature verification, random bytes and the hex and Base64
 * codecs against known vectors, round trips and malformed input. Most signatures come from
 * TestKey, which signs through OpenSSL directly, so verification is tested against signatures made
 * outside the code under test. The file functions answer on two levels: an error when the file
 * can't be used, otherwise a digest or a verdict. That is why their tests assert has_value before
 * looking at the result.
 */
#include "base/Crypto.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "support/TempDir.h"

namespace tandrel {
namespace {

std::string hexOf(const Sha256Digest& digest) { return toHex(digest); }

TEST(Sha256, KnownVectors) {
    EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // The same three bytes given as a vector and as text must hash alike.
    std::vector<std::uint8_t> bytes = {'a', 'b', 'c'};
    EXPECT_EQ(sha256(bytes), sha256("abc"));
}

TEST(Sha256, FileIsStreamedAndMatchesInMemoryDigest) {
    test::TempDir dir;
    // Larger than the read buffer and not a multiple of it, so several reads and a partial one happen.
    std::string contents;
    // The values run through 0 to 250 and repeat every 251 bytes (i = 9 gives 279 % 251 = 28).
    // That period doesn't line up with a power-of-two buffer, so a block skipped or read twice
    // would change the digest. The largest product, 6,200,000, fits an int.
    for (int i = 0; i < 200'001; ++i) contents.push_back(static_cast<char>(i * 31 % 251));
    auto file = dir.write("big.bin", contents);
    auto digest = sha256File(file);
    ASSERT_TRUE(digest.has_value());
    EXPECT_EQ(*digest, sha256(contents));

    auto empty = sha256File(dir.write("empty", ""));
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(hexOf(*empty), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    auto missing = sha256File(dir / "missing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, CryptoError::Kind::fileUnreadable);
    // A folder exists but has no contents to hash, so it gets its own error kind, apart from a
    // missing path.
    auto folder = sha256File(dir.path());
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error().kind, CryptoError::Kind::notRegularFile);
}

TEST(HmacSha256, KnownVectors) {
    // RFC 4231 test cases 1, 2 and 6 (a key longer than the block size), and an empty key.
    EXPECT_EQ(hexOf(hmacSha256(std::string(20, '\x0b'), "Hi There")),
              "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    EXPECT_EQ(hexOf(hmacSha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(hexOf(hmacSha256(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")),
              "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
    EXPECT_EQ(hexOf(hmacSha256("", "")), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");

    // Fed piece by piece (a piece empty, one across the block size), the tag is the same.
    HmacSha256Hasher pieces("Jefe");
    for (std::string_view piece : {"what do ", "", "ya want", " for nothing?"}) pieces.update(piece);
    EXPECT_EQ(hexOf(pieces.finish()), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    const std::string message(200, 'm');
    // The key is a temporary that is gone after this statement, so the updates and finish below
    // pass only if the hasher doesn't need the caller's string any more.
    HmacSha256Hasher split(std::string(131, '\xaa'));
    // SHA-256 works in 64-byte blocks: these 70 bytes fill one and leave 6 over, which must be
    // carried into the next update of 130 bytes.
    split.update(std::string_view(message).substr(0, 70));
    split.update(std::string_view(message).substr(70));
    EXPECT_EQ(split.finish(), hmacSha256(std::string(131, '\xaa'), message));
}

// A key pair made for this test run only.
struct TestKey {
    // Owns the key. The deleter is a function pointer, so it has to be given here even while the
    // key is null.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, &EVP_PKEY_free};
    // The 32 raw bytes of the key, not hex or PEM, which is the form verifyEd25519 is given.
    std::string publicKey;

    // Failures are reported with EXPECT because the ASSERT macros return from the function, which
    // a constructor doesn't allow; the same holds for sign, which returns a value.
    TestKey() {
        // Must start null: EVP_PKEY_keygen then allocates the key, and ownership passes to the
        // member at the reset below.
        EVP_PKEY* made = nullptr;
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                        &EVP_PKEY_CTX_free);
        EXPECT_EQ(EVP_PKEY_keygen_init(ctx.get()), 1);
        EXPECT_EQ(EVP_PKEY_keygen(ctx.get(), &made), 1);
        key.reset(made);
        // Goes in as the buffer's capacity and comes back as the number of bytes written, hence
        // the check after the call.
        std::size_t length = 32;
        publicKey.resize(length);
        EXPECT_EQ(EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(publicKey.data()), &length), 1);
        EXPECT_EQ(length, 32u);
    }

    std::string sign(const std::string& message) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        // No digest is named because Ed25519 does its own hashing. It also needs the whole message
        // in one EVP_DigestSign call and can't be fed in pieces.
        EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()), 1);
        std::string signature(64, '\0');
        std::size_t length = signature.size();
        EXPECT_EQ(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                                 reinterpret_cast<const unsigned char*>(message.data()), message.size()),
                  1);
        EXPECT_EQ(length, 64u);
        return signature;
    }
};

// Works on its own copy, so the caller's bytes stay intact for the next case. The index must be
// below the size and bit between 0 and 7; for example, bit 0 turns 'z' (0x7a) into '{' (0x7b).
std::string flipBit(std::string bytes, std::size_t index, int bit = 0) {
    bytes[index] = static_cast<char>(bytes[index] ^ (1 << bit));
    return bytes;
}

TEST(Ed25519, VerifiesASignatureAndRejectsAnyFlippedBit) {
    TestKey key;
    const std::string message = "Tandrel update 1.2.3";
    const std::string signature = key.sign(message);

    // The unchanged triple has to pass first; otherwise the rejections below would prove nothing.
    EXPECT_TRUE(verifyEd25519(key.publicKey, message, signature));
    EXPECT_FALSE(verifyEd25519(key.publicKey, message, flipBit(signature, 0)));
    // Byte 0 lies in the first half of the signature and byte 63 in the second, so both halves are
    // covered. Bit 7 of the last byte is the top bit of the little-endian scalar, and setting it
    // pushes the scalar beyond the group order.
    EXPECT_FALSE(verifyEd25519(key.publicKey, message, flipBit(signature, 63, 7)));
    // Index 5 is the 'e' of "Tandrel", which becomes 'd'.
    EXPECT_FALSE(verifyEd25519(key.publicKey, flipBit(message, 5), signature));
    EXPECT_FALSE(verifyEd25519(flipBit(key.publicKey, 3), message, signature));
    // A valid key that didn't make the signature must fail as well.
    EXPECT_FALSE(verifyEd25519(TestKey().publicKey, message, signature));
    // Wrong lengths never verify, whatever the bytes.
    EXPECT_FALSE(verifyEd25519(key.publicKey.substr(0, 31), message, signature));
    EXPECT_FALSE(verifyEd25519(key.publicKey, message, signature.substr(0, 63)));
    EXPECT_FALSE(verifyEd25519(key.publicKey, message, signature + "x"));
    EXPECT_FALSE(verifyEd25519("", message, ""));
}

// A fixed key and signature, independent of TestKey, so an error shared by signing and verifying
// couldn't hide here. It also shows that an empty message is valid input.
TEST(Ed25519, Rfc8032EmptyMessageVector) {
    auto publicKey = fromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    auto signature = fromHex(
        "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
    ASSERT_TRUE(publicKey && signature);
    EXPECT_TRUE(verifyEd25519(*publicKey, "", *signature));
    EXPECT_FALSE(verifyEd25519(*publicKey, "x", *signature));
}

TEST(Ed25519, VerifiesAFileThroughAMapping) {
    test::TempDir dir;
    TestKey key;
    std::string contents(100'000, 'z');
    // Brings the size to 100,003 bytes; with 4096-byte pages that is 24 full pages and 1,699 bytes
    // in a partly used last one.
    contents += "end";
    auto file = dir.write("artifact.zip", contents);
    auto signature = key.sign(contents);

    auto verified = verifyEd25519File(key.publicKey, file, signature);
    ASSERT_TRUE(verified.has_value());
    EXPECT_TRUE(*verified);

    auto tampered = dir.write("tampered.zip", flipBit(contents, 50'000));
    auto rejected = verifyEd25519File(key.publicKey, tampered, signature);
    // A signature that doesn't match is a verdict of false, not an error; callers have to check
    // both levels.
    ASSERT_TRUE(rejected.has_value());
    EXPECT_FALSE(*rejected);

    // A mapping of length zero is refused by mmap, so an empty file is a case apart, yet a
    // signature over no bytes must still verify.
    auto empty = dir.write("empty.zip", "");
    auto emptyResult = verifyEd25519File(key.publicKey, empty, key.sign(""));
    ASSERT_TRUE(emptyResult.has_value());
    EXPECT_TRUE(*emptyResult);

    auto missing = verifyEd25519File(key.publicKey, dir / "missing.zip", signature);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, CryptoError::Kind::fileUnreadable);
}

TEST(SecureRandom, GivesTheLengthAskedAndDiffersBetweenCalls) {
    EXPECT_TRUE(secureRandomBytes(0).empty());
    auto a = secureRandomBytes(32);
    auto b = secureRandomBytes(32);
    EXPECT_EQ(a.size(), 32u);
    // Two honest 32-byte draws coincide with a chance of 1 in 2^256, so this doesn't fail by bad
    // luck.
    EXPECT_NE(a, b);
}

TEST(ConstantTimeEquals, ComparesContentAndLength) {
    EXPECT_TRUE(constantTimeEquals("", ""));
    EXPECT_TRUE(constantTimeEquals("abc", "abc"));
    EXPECT_FALSE(constantTimeEquals("abc", "abd"));
    // A matching prefix isn't enough: the lengths must agree too.
    EXPECT_FALSE(constantTimeEquals("abc", "ab"));
    EXPECT_FALSE(constantTimeEquals("", "a"));
    Sha256Digest digest = sha256("x");
    EXPECT_TRUE(constantTimeEquals(digest, sha256("x")));
}

TEST(Hex, RoundTripsAndRejectsMalformedText) {
    // The length is given because the text starts with a zero byte, where a plain C string would
    // end.
    EXPECT_EQ(toHex(std::string("\x00\x7f\xff", 3)), "007fff");
    EXPECT_EQ(fromHex("007fFF"), std::string("\x00\x7f\xff", 3));
    // Empty text decodes to an empty string, which is distinct from the empty optional that
    // signals malformed text.
    EXPECT_EQ(fromHex(""), std::string());
    // Some fail by their odd length, such as "abc" and " 00"; "zz" and "0x00" have even lengths
    // and fail by their characters.
    for (const char* bad : {"0", "abc", "zz", "0x00", " 00", "00 "}) EXPECT_FALSE(fromHex(bad).has_value()) << bad;
}

TEST(Base64, Rfc4648VectorsRoundTrip) {
    // Worked through for "fo": 0x66 0x6f splits into 011001, 100110 and 1111, the last filled up
    // with two zero bits, giving 25, 38 and 60, so "Zm8" and one '='. The last entry gives 62, 63,
    // 62, 63 and so covers '+' and '/'.
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {std::string("\xfb\xff\xbf", 3), "+/+/"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(base64Encode(plain), encoded);
        EXPECT_EQ(base64DecodeStrict(encoded), plain) << encoded;
    }
}

TEST(Base64, StrictDecoderRefusesEverythingButCanonicalText) {
    // Canonical means one accepted text for each byte string. A lenient decoder would read both
    // "Zg==" and "Zh==" as "f", since they differ only in bits that are dropped.
    const char* refused[] = {
        "Zg",          // missing padding
        "Zg=",         // short padding
        "Zm9",         // length not a multiple of four
        "Zh==",        // unused bits set (canonical is "Zg==")
        "Zm9=",        // unused bits set (canonical is "Zm8=")
        "Zg==Zg==",    // padding before the end
        "Z===",        // three padding characters
        "====",        // padding only
        "Zm=v",        // padding inside a group
        "Zm9v\n",      // trailing newline
        " Zm9v",       // leading space
        "Zm9v YmFy",   // space inside
        "Zm9v\r\nYmFy",  // line break inside
        "Zm9-",        // URL-safe alphabet
        "Zm9_",        // URL-safe alphabet
        "Zm9v!A==",    // not in the alphabet
    };
    for (const char* text : refused) EXPECT_FALSE(base64DecodeStrict(text).has_value()) << '"' << text << '"';
    // Kept out of the list because a const char* would end at the zero byte and test "Zm9"
    // instead; here the length is a proper four and the zero byte itself must be refused.
    EXPECT_FALSE(base64DecodeStrict(std::string_view("Zm9\0", 4)).has_value());
}

}  // namespace
}  // namespace tandrel
