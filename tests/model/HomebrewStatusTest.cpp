/*
 * Checks the stored form of the Homebrew status and the reading of architecture texts. A status is
 * written as an object with one key that names its case, and caskToken gives a token only where
 * exactly one cask is meant. The second test turns free text into a pair of slices.
 */
#include "model/HomebrewStatus.h"

#include <gtest/gtest.h>

#include "base/Json.h"
#include "model/ArtifactArchitecture.h"

namespace tandrel {
namespace {

std::expected<HomebrewStatus, JsonError> decode(std::string_view text) {
    return decodeRecordText<HomebrewStatus>(text, DateEncoding::secondsSince2001);
}

TEST(HomebrewStatus, JsonFormsAndCaskToken) {
    const HomebrewAdoptionCandidate a{"a", "1.0", "A", std::nullopt};
    const HomebrewAdoptionCandidate b{"b", "2.0", std::nullopt, "https://b.example"};
    // Each row is used in both directions, encoding and decoding. The candidate list sits under
    // the key "_0". With two candidates the token is ambiguous and stays unset, while a list
    // holding only b gives "b".
    const struct {
        HomebrewStatus status;
        const char* json;
        std::optional<std::string> token;
    } rows[] = {
        {HomebrewStatus::adopted("firefox"), R"({"adopted":{"caskToken":"firefox"}})", "firefox"},
        {HomebrewStatus::eligibleForAdoption("x", "1.2"), R"({"eligibleForAdoption":{"caskToken":"x","caskVersion":"1.2"}})",
         "x"},
        {HomebrewStatus::multipleAdoptionCandidates({a, b}),
         R"({"multipleAdoptionCandidates":{"_0":[{"caskToken":"a","caskVersion":"1.0","name":"A"},{"caskToken":"b","caskVersion":"2.0","homepage":"https://b.example"}]}})",
         std::nullopt},
        {HomebrewStatus::multipleAdoptionCandidates({b}),
         R"({"multipleAdoptionCandidates":{"_0":[{"caskToken":"b","caskVersion":"2.0","homepage":"https://b.example"}]}})",
         "b"},
        {HomebrewStatus::notSupported(), R"({"notSupported":{}})", std::nullopt},
        {HomebrewStatus::unknown(), R"({"unknown":{}})", std::nullopt},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(*encodeRecordText(row.status, DateEncoding::secondsSince2001), row.json);
        // decode returns an expected, which equals a plain status only when it holds a value, so a
        // decoding error fails here without a separate check.
        EXPECT_EQ(decode(row.json), row.status) << row.json;
        EXPECT_EQ(row.status.caskToken(), row.token) << row.json;
    }
    EXPECT_NE(HomebrewStatus::notSupported(), HomebrewStatus::unknown());
    // Only known case names are counted, so the extra key "note" does not make this a second case,
    // and unknown members inside the case are skipped.
    EXPECT_EQ(decode(R"({"unknown":{"ignored":1},"note":{}})"), HomebrewStatus::unknown());
    // Rejected are two cases at once, no case, a missing caskToken, a payload that is not an
    // object and a candidate without its caskVersion.
    for (const char* bad : {R"({"adopted":{"caskToken":"x"},"unknown":{}})", R"({})", R"({"adopted":{}})",
                            R"({"adopted":"x"})", R"({"multipleAdoptionCandidates":{"_0":[{"caskToken":"a"}]}})"})
        EXPECT_FALSE(decode(bad).has_value()) << bad;
    EXPECT_EQ(decode(R"({"notSupported":{},"unknown":{}})").error().description(),
              "Invalid number of keys found, expected one.");
}

// No text and empty text give no value, meaning nothing is known, while text without a recognised
// name gives two false flags. Names are split at commas, semicolons and spaces and compared
// without regard to case. An underscore does not split, so "arm64_x86_64" is one unknown word.
TEST(ArtifactArchitecture, EnclosureArchText) {
    const struct {
        std::optional<std::string> text;
        std::optional<BinarySlices> slices;
    } rows[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"Universal", BinarySlices{true, true}},
        {"arm64,x64", BinarySlices{true, true}},
        {"AARCH64; intel", BinarySlices{true, true}},
        {"arm64e", BinarySlices{true, false}},
        {"amd64", BinarySlices{false, true}},
        {"x86-64 ppc", BinarySlices{false, false}},
        {"arm64_x86_64", BinarySlices{false, false}},
    };
    for (const auto& row : rows) EXPECT_EQ(artifactArchitecture(row.text), row.slices) << row.text.value_or("<none>");
}

}  // namespace
}  // namespace tandrel
