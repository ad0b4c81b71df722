/*
 * Checks the seven command-line entries that carry a relaunch request, in both directions. The
 * first test replaces one entry at a time in a valid list and looks at whether parse() accepts the
 * result. The second writes a request with arguments() and parses it again. The order of the
 * entries is the contract between the two sides: process, application, backup, transaction, nonce,
 * version, build.
 */
#include <gtest/gtest.h>

#include "shared/SelfUpdateRelaunchRequest.h"

namespace tandrel {
namespace {

const std::vector<std::string> kValid{"4242", "/Applications/Tandrel.app",
                                      "/Applications/.Tandrel.tandrel-last-known-good-x.app",
                                      "6f1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d",
                                      "2.1.0", "1042"};

// Works on a copy, so kValid stays intact for the next case. The index is not checked and has to
// be below 7.
std::vector<std::string> with(std::size_t index, std::string value) {
    std::vector<std::string> entries = kValid;
    entries[index] = std::move(value);
    return entries;
}

TEST(SelfUpdateRelaunchRequest, EachEntryIsCheckedTheRelaunchersWay) {
    struct Case {
        std::size_t index;
        std::string value;
        bool accepted;
    };
    // The process number must lie between 2 and 2147483647, the largest signed 32-bit value. A
    // plus sign is accepted, a leading space is not. The version needs three numbers and may have
    // a suffix after a hyphen, which cannot be empty or start with a dot. The build is a whole
    // number from 1 up without leading zeros, so "0123" fails.
    const std::vector<Case> cases{
        {0, "1", false},
        {0, "0", false},
        {0, "-42", false},
        {0, "", false},
        {0, "2147483648", false},
        {0, "99999999999999999999999", false},
        {0, "12a", false},
        {0, " 512", false},
        {0, "2", true},
        {0, "+512", true},
        {0, "2147483647", true},
        {3, "6F1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D", true},
        {3, "not-a-uuid", false},
        {3, "{6f1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d}", false},
        {4, "6F1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D", true},
        {4, "", false},
        {5, "2.1.0-beta.2", true},
        {5, "10.20.30-rc-1", true},
        {5, "2.1", false},
        {5, "2.1.0-", false},
        {5, "2.1.0-.1", false},
        {5, "v2.1.0", false},
        {5, "2.1.0.4", false},
        {6, "1", true},
        {6, "0", false},
        {6, "0123", false},
        {6, "12a", false},
        {6, "", false},
        // The paths are the relaunch sequence's to judge.
        {1, "relative/Tandrel.app", true},
        {2, "", true},
    };
    for (const Case& c : cases) {
        // Counts the entry from one, while the index in the table counts from zero.
        SCOPED_TRACE("entry " + std::to_string(c.index + 1) + " \"" + c.value + "\"");
        EXPECT_EQ(SelfUpdateRelaunchRequest::parse(with(c.index, c.value)).has_value(), c.accepted);
    }
    EXPECT_EQ(SelfUpdateRelaunchRequest::parse(with(0, "+512"))->parentProcessIdentifier, 512);
    // Six entries, with the build missing, are refused.
    EXPECT_FALSE(SelfUpdateRelaunchRequest::parse({kValid.begin(), kValid.end() - 1}).has_value());
}

TEST(SelfUpdateRelaunchRequest, TheApplicationsCommandLineReadsBackAsTheSameRequest) {
    SelfUpdateRelaunchRequest request;
    request.parentProcessIdentifier = 31337;
    // Written with "." and a final slash on purpose: arguments() normalises both paths, and the
    // checks below expect the short forms.
    request.applicationURL = "/Applications/./Tandrel.app/";
    request.backupURL = "/Applications/x/../.Tandrel.tandrel-last-known-good-1.app";
    request.transactionID = Uuid::random();
    request.acknowledgementNonce = Uuid::random();
    request.expectedVersion = "2.1.0-beta.2";
    request.expectedBuild = "1042";

    const std::vector<std::string> arguments = request.arguments();
    ASSERT_EQ(arguments.size(), 7u);
    EXPECT_EQ(arguments[0], "31337");
    EXPECT_EQ(arguments[1], "/Applications/Tandrel.app");
    EXPECT_EQ(arguments[2], "/Applications/.Tandrel.tandrel-last-known-good-1.app");
    // The text form has 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(arguments[3].size(), 36u);
    // Digits and hyphens pass; only the capitals A to F would show that an identifier was not
    // written in small letters.
    for (char character : arguments[3] + arguments[4]) EXPECT_FALSE(character >= 'A' && character <= 'F');

    const auto parsed = SelfUpdateRelaunchRequest::parse(arguments);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->transactionID, request.transactionID);
    EXPECT_EQ(parsed->acknowledgementNonce, request.acknowledgementNonce);
    // The parsed path is the normalised one, so it is not compared with the text that was put into
    // the request.
    EXPECT_EQ(parsed->applicationURL, "/Applications/Tandrel.app");
    EXPECT_EQ(parsed->expectedVersion, "2.1.0-beta.2");
}

}  // namespace
}  // namespace tandrel
