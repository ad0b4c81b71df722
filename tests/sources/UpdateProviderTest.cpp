/*
 * Pins down the shared vocabulary of the update sources: the capability bit set, the built-in
 * identities, the error texts, the default refresh and the JSON form of UpdateInfo. Most tests are
 * tables of input and exact expected output, so a changed bit value, identifier or wording fails
 * here. The refresh test drives the base class through a scripted provider whose answer is set
 * between calls and whose counter proves that a check ran. The coding tests start from one fully
 * filled UpdateInfo and remove or spoil one key at a time.
 */
#include "sources/UpdateProvider.h"

#include <gtest/gtest.h>

#include "base/Json.h"
#include "support/ModelFixtures.h"

namespace tandrel {
namespace {

using Caps = SourceCapabilities;

TEST(SourceCapabilitiesTest, DescriptionNamesMembersLowestBitFirst) {
    // Each number is a sum of bits. 331 is 1 + 2 + 8 + 64 + 256, giving canCheck, canUpdate,
    // requiresAuth, hasReleaseNotes and externalUpdate in that order; 83 is 1 + 2 + 16 + 64. Bits
    // without a name are left out silently, so 512 alone prints like the empty set.
    const std::pair<std::int64_t, std::string> cases[] = {
        {0, "SourceCapabilities[]"},
        {331, "SourceCapabilities[canCheck, canUpdate, requiresAuth, hasReleaseNotes, externalUpdate]"},
        {83, "SourceCapabilities[canCheck, canUpdate, requiresRestart, hasReleaseNotes]"},
        {147, "SourceCapabilities[canCheck, canUpdate, requiresRestart, requiresPrivileges]"},
        {512, "SourceCapabilities[]"},                   // no named bit
        {512 | 4 | 32, "SourceCapabilities[canSilentUpdate, supportsRollback]"},
    };
    for (const auto& [raw, text] : cases) EXPECT_EQ(Caps(raw).description(), text) << raw;
}

TEST(SourceCapabilitiesTest, BuiltFromListEncodesAsBareNumber) {
    // Members are combined with OR, so the repeated canCheck changes nothing: 1 | 2 | 1 is 3,
    // where a sum would give 4.
    const Caps caps{Caps::canCheck, Caps::canUpdate, Caps::canCheck};
    EXPECT_EQ(caps.rawValue, 3);
    EXPECT_TRUE(Caps{}.isEmpty());

    JsonWriter writer;
    writer.set("caps", caps);
    EXPECT_EQ(writer.json().dump(), R"({"caps":3})");

    // Only an integer in range is accepted. The digits as text, a fraction and
    // 18446744073709551615, which is 2^64 - 1 and does not fit a signed 64-bit integer, must fail
    // and not be converted, rounded or wrapped.
    const auto json = nlohmann::json::parse(R"({"caps":3,"text":"3","fraction":3.5,"huge":18446744073709551615})");
    const auto reader = JsonReader::of(json);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->required<Caps>("caps"), caps);
    EXPECT_FALSE(reader->required<Caps>("text"));
    EXPECT_FALSE(reader->required<Caps>("fraction"));
    EXPECT_FALSE(reader->required<Caps>("huge"));
}

TEST(SourceCapabilitiesTest, SetOperations) {
    Caps caps{Caps::canCheck};
    // The result tells whether the member was there before the call, the opposite sense of the
    // flag std::set::insert returns. remove follows the same rule, so removing an absent member
    // answers false.
    EXPECT_FALSE(caps.insert(Caps::canUpdate));  // was not present
    EXPECT_TRUE(caps.insert(Caps::canUpdate));   // now it was
    EXPECT_TRUE(caps.remove(Caps::canCheck));
    EXPECT_FALSE(caps.remove(Caps::canCheck));
    // update adds a member like insert and reports in the same way; false means hasReleaseNotes is
    // new. The set is now 2 | 64 = 66.
    EXPECT_FALSE(caps.update(Caps::hasReleaseNotes));
    EXPECT_EQ(caps, (Caps{Caps::canUpdate, Caps::hasReleaseNotes}));

    const Caps all{Caps::canCheck, Caps::canUpdate, Caps::hasReleaseNotes};
    EXPECT_TRUE(caps.isSubset(all));
    EXPECT_TRUE(all.isSuperset(caps));
    EXPECT_FALSE(all.isSubset(caps));
    // Difference clears the right-hand bits: 67 without 66 leaves 1, which is canCheck.
    EXPECT_EQ(all - caps, Caps::canCheck);
    // Bits on both sides cancel and the others stay: 67 ^ (1 | 256) drops canCheck, brings in
    // externalUpdate and gives 322, which is 2 + 64 + 256.
    const Caps flipped = all ^ Caps{Caps::canCheck, Caps::externalUpdate};
    EXPECT_EQ(flipped, (Caps{Caps::canUpdate, Caps::hasReleaseNotes, Caps::externalUpdate}));
    EXPECT_EQ((all & Caps{Caps::canUpdate, Caps::requiresAuth}), Caps::canUpdate);
    EXPECT_TRUE(Caps::canCheck.isDisjoint(Caps::canUpdate));
    EXPECT_TRUE(all.contains(Caps{Caps::canCheck, Caps::canUpdate}));
    // contains asks for the whole argument, not for an overlap: canCheck is present, but the
    // missing requiresAuth makes the answer false.
    EXPECT_FALSE(all.contains(Caps{Caps::canCheck, Caps::requiresAuth}));
}

TEST(ProviderIdentityTest, SevenBuiltInIdentities) {
    struct Row {
        ProviderIdentity identity;
        std::string identifier;
        std::string displayName;
        std::int64_t capabilities;
        std::int64_t priority;
    };
    // The capability column uses the same bits as the description test, for example 67 = 1 + 2 +
    // 64 for check, update and release notes. Rows run from the highest priority to the lowest,
    // and the fallback has the smallest number, well below the next one at 60.
    const Row rows[] = {
        {ProviderIdentity::appStore(), "appStore", "App Store", 331, 100},
        {ProviderIdentity::sparkle(), "sparkle", "Sparkle", 83, 90},
        {ProviderIdentity::googleUpdate(), "googleUpdate", "Google Update", 3, 85},
        {ProviderIdentity::homebrew(), "homebrew", "Homebrew", 147, 80},
        {ProviderIdentity::custom(), "custom", "Custom", 67, 70},
        {ProviderIdentity::github(), "github", "GitHub", 67, 60},
        {ProviderIdentity::unknownFallback(), "unknownFallback", "Other", 3, 10},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.identity.identifier, row.identifier);
        EXPECT_EQ(row.identity.displayName, row.displayName);
        EXPECT_EQ(row.identity.capabilities.rawValue, row.capabilities) << row.identifier;
        EXPECT_EQ(row.identity.detectionPriority, row.priority) << row.identifier;
        // Looking an identity up by its identifier must return an equal identity, so the lookup
        // and the factory functions have to be kept in step when one is added or changed.
        EXPECT_EQ(ProviderIdentity::forIdentifier(row.identifier), row.identity);
    }
    // The lookup is exact: a different capital finds nothing, and "unknown" is not a short form of
    // "unknownFallback".
    EXPECT_FALSE(ProviderIdentity::forIdentifier("AppStore"));
    EXPECT_FALSE(ProviderIdentity::forIdentifier("unknown"));
}

TEST(UpdateProviderErrorTest, Descriptions) {
    const Url url = *Url::parse("https://example.com/App.zip");
    // One entry for each kind of error. A kind with a detail puts it after a fixed prefix,
    // downloadFailed also names the address, and the last three have fixed texts.
    const std::pair<UpdateProviderError, std::string> cases[] = {
        {UpdateProviderError::detectionFailed("no bundle"), "Detection failed: no bundle"},
        {UpdateProviderError::checkFailed("HTTP 500"), "Update check failed: HTTP 500"},
        {UpdateProviderError::updateFailed("r"), "Update failed: r"},
        {UpdateProviderError::downloadFailed(url, "timed out"), "Download failed for https://example.com/App.zip: timed out"},
        {UpdateProviderError::installationFailed("r"), "Installation failed: r"},
        {UpdateProviderError::unsupportedApp("com.example.app"), "App not supported: com.example.app"},
        {UpdateProviderError::configurationMissing("lookupApi"), "Configuration missing: lookupApi"},
        {UpdateProviderError::networkError("The request timed out."), "Network error: The request timed out."},
        {UpdateProviderError::userActionRequired("open the app"), "User action required: open the app"},
        {UpdateProviderError::authenticationRequired(), "Authentication required"},
        {UpdateProviderError::privilegesRequired(), "Administrator privileges required"},
        {UpdateProviderError::cancelled(), "Operation cancelled"},
    };
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(error.description(), text);
        // The free function must give the same text as the error's own description, without
        // wrapping it a second time.
        EXPECT_EQ(providerErrorDescription(error), text);
    }
    // Errors of other services pass through with their own description.
    EXPECT_EQ(providerErrorDescription(ConfigError::fileNotFound("detection.json")),
              "Configuration file not found: detection.json");
    EXPECT_EQ(providerErrorDescription(VersionBranchError{"branch gone"}), "branch gone");
}

// A provider that answers with whatever the test put in `answer`.
class ScriptedProvider final : public UpdateProvider {
public:
    ScriptedProvider() : UpdateProvider(ProviderIdentity::github()) {}

    // Empty optional inside a success: until a test changes it, the provider reports that there is
    // no update.
    std::expected<std::optional<UpdateInfo>, ProviderError> answer = std::optional<UpdateInfo>{};
    // Counts the calls that reach checkForUpdate, so a test can see that the base class really ran
    // a check and did not answer from the evidence.
    int checks = 0;

    bool canHandle(const AppInstallation&) override { return true; }
    std::expected<std::optional<UpdateInfo>, ProviderError> checkForUpdate(const AppInstallation&,
                                                                          std::stop_token) override {
        ++checks;
        return answer;
    }
    std::expected<UpdateCandidate, TypedPlanError> makeCandidate(const UpdateInfo&,
                                                                                      const AppInstallation&,
                                                                                      double) override {
        return std::unexpected(GitHubTypedPlanError{GitHubTypedPlanError::Kind::unexpectedProvider});
    }
    std::expected<SourceExecutionPlan, TypedPlanError> makeExecutionPlan(const UpdateCandidate&,
                                                                         const AppInstallation&,
                                                                         std::stop_token) override {
        return std::unexpected(GitHubTypedPlanError{GitHubTypedPlanError::Kind::unexpectedProvider});
    }
};

TEST(UpdateProviderTest, DefaultRefreshRunsTheCheckAndNeverAnswersNotModified) {
    const AppInstallation app = test::makeInstallation("1.0");
    // The entity tag includes its quotation marks, as it does in an HTTP ETag header.
    const ConditionalRequestEvidence evidence{"\"etag\"", "Mon, 01 Jan 2024 00:00:00 GMT", "1.0"};
    ScriptedProvider provider;

    // Runs once without evidence and once with it. Both must end as upToDate: the default refresh
    // has no conditional request to make, so evidence from an earlier answer does not turn "no
    // update" into "not modified".
    for (const auto& given : {std::optional<ConditionalRequestEvidence>{}, std::optional(evidence)}) {
        const auto result = provider.refreshCandidate(app, given, {});
        ASSERT_TRUE(result);
        EXPECT_EQ(*result, ProviderCandidateRefreshResult::upToDate());
    }

    UpdateInfo info;
    info.appId = app.id;
    info.providerIdentifier = "github";
    info.latestVersion = "2.0";
    provider.answer = std::optional(info);
    const auto available = provider.refreshCandidate(app, evidence, {});
    ASSERT_TRUE(available);
    // The info comes back whole inside the result, so what the check found is not trimmed or
    // rebuilt on the way.
    EXPECT_EQ(*available, ProviderCandidateRefreshResult::available(info));

    provider.answer = std::unexpected(UpdateProviderError::checkFailed("HTTP 503"));
    // A failed check stays a failure even though evidence of an earlier answer is at hand; it is
    // not softened into upToDate.
    const auto failed = provider.refreshCandidate(app, evidence, {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(providerErrorDescription(failed.error()), "Update check failed: HTTP 503");
    // Two rounds of the loop, one available and one failed refresh make four checks, so each
    // refresh ran exactly one.
    EXPECT_EQ(provider.checks, 4);
}

// Uses fixed ids so the encoded text can be compared literally. releaseNotesResult is deliberately
// not set here, because the round trip test expects its key to be missing.
UpdateInfo fullInfo() {
    UpdateInfo info;
    info.id = *Uuid::parse("6F1C1E9A-2B0C-4D55-9C53-6A4A4E1D2B01");
    info.appId = *Uuid::parse("0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3");
    info.providerIdentifier = "sparkle";
    info.latestVersion = "2.1";
    info.latestBuildNumber = "210";
    info.releaseNotes = "Fixes";
    info.releaseNotesURL = Url::parse("https://example.com/notes");
    info.downloadURL = Url::parse("https://example.com/App-2.1.zip");
    info.homepageURL = Url::parse("https://example.com/");
    info.minimumOSVersion = "13.0";
    info.publishedDate = 1700000000;
    info.isPreRelease = true;
    // The payload repeats the download address under a key of the same name as the field; the two
    // are stored separately. The etag contains quotation marks, so the round trip also covers
    // characters that JSON has to escape.
    info.actionPayload = {{"downloadURL", "https://example.com/App-2.1.zip"}, {"etag", "\"abc\""}};
    return info;
}

// Joins the two steps that can fail, getting a reader and decoding the fields, into one result, so
// the tests below need only a single check.
std::expected<UpdateInfo, JsonError> decode(const nlohmann::json& json) {
    auto reader = JsonReader::of(json);
    if (!reader) return std::unexpected(reader.error());
    return decodeUpdateInfo(*reader);
}

TEST(UpdateInfoCodingTest, RoundTripLeavesAbsentOptionalsOut) {
    const UpdateInfo info = fullInfo();
    const nlohmann::json json = encodeUpdateInfo(info);
    EXPECT_EQ(json.at("releaseNotesURL"), "https://example.com/notes");
    // The id is written with capital hex digits, the form it was parsed from.
    EXPECT_EQ(json.at("appId"), "0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3");
    EXPECT_FALSE(json.contains("releaseNotesResult"));
    EXPECT_EQ(decode(json), info);

    UpdateInfo minimal;
    minimal.providerIdentifier = "homebrew";
    minimal.latestVersion = "1.0";
    const nlohmann::json minimalJson = encodeUpdateInfo(minimal);
    // An empty optional is left out of the object and not written as null. The following decode
    // then has to restore the empty fields, or the comparison with minimal fails.
    for (const char* key : {"latestBuildNumber", "releaseNotes", "releaseNotesURL", "downloadURL", "homepageURL",
                            "minimumOSVersion", "publishedDate"})
        EXPECT_FALSE(minimalJson.contains(key)) << key;
    EXPECT_EQ(decode(minimalJson), minimal);
}

TEST(UpdateInfoCodingTest, RequiredKeysAndTypes) {
    const nlohmann::json base = encodeUpdateInfo(fullInfo());

    nlohmann::json withoutOptionals = base;
    for (const char* key : {"releaseNotesURL", "downloadURL", "publishedDate"}) withoutOptionals.erase(key);
    // Tolerated on reading: a key the decoder does not know, and null for an optional field. That
    // lets data with additional keys still decode.
    withoutOptionals["somethingElse"] = {1, 2};  // unknown keys are ignored
    withoutOptionals["homepageURL"] = nullptr;   // null reads as absent
    const auto decoded = decode(withoutOptionals);
    ASSERT_TRUE(decoded);
    EXPECT_FALSE(decoded->releaseNotesURL);
    EXPECT_FALSE(decoded->downloadURL);
    EXPECT_FALSE(decoded->publishedDate);
    EXPECT_FALSE(decoded->homepageURL);

    for (const char* key : {"id", "appId", "providerIdentifier", "latestVersion", "isPreRelease", "actionPayload"}) {
        // Starts from a fresh copy in each round, so exactly one key is missing and a failure can
        // be put down to that key.
        nlohmann::json missing = base;
        missing.erase(key);
        EXPECT_FALSE(decode(missing)) << key;
    }
    // An optional field may be absent but not malformed: downloadURL as a number fails the decode
    // instead of reading as empty. Text "true" is not a boolean, the version must be text, the
    // payload may not hold a number, and appId must parse as a UUID even though its JSON type is
    // right.
    const std::pair<const char*, nlohmann::json> wrongTypes[] = {
        {"isPreRelease", "true"}, {"latestVersion", 2}, {"actionPayload", {{"size", 12}}}, {"downloadURL", 7},
        {"appId", "not-a-uuid"},
    };
    for (const auto& [key, value] : wrongTypes) {
        nlohmann::json wrong = base;
        wrong[key] = value;
        EXPECT_FALSE(decode(wrong)) << key;
    }
}

}  // namespace
}  // namespace tandrel
