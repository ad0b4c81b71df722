/*
 * Checks the history entry as a value: the key that marks two entries as the same update, the
 * clean-up of a list by age and duplicates, and the JSON form in which an entry is stored. Entries
 * come from the shared fixture, and a test changes only the fields it is about. The JSON tests
 * encode a good entry first, then alter a copy of that JSON to show which gaps are filled while
 * reading and which make the whole entry fail.
 */
#include "settings/UpdateHistoryEntry.h"

#include <gtest/gtest.h>

#include "base/Json.h"
#include "settings/UpdateHistoryFixtures.h"

namespace tandrel {
namespace {

using namespace history_fixtures;

TEST(UpdateHistoryEntryTest, DedupeKeyIgnoresCaseAndBlanksOfTheBundleIdentifierOnly) {
    const auto a = entry("com.example.App", "1.0", "2.0", kNow);
    EXPECT_EQ(a.dedupeKey(), "app|com.example.app|1.0|2.0|sparkle");
    EXPECT_EQ(entry("  COM.EXAMPLE.APP\n", "1.0", "2.0", kNow).dedupeKey(), a.dedupeKey());
    EXPECT_NE(entry("com.example.app", "1.0", "2.0", kNow, AppSourceType::homebrew).dedupeKey(), a.dedupeKey());
    // Versions enter the key as plain text, so "2.0" and "2.0.0" count as different updates.
    EXPECT_NE(entry("com.example.app", "1.0", "2.0.0", kNow).dedupeKey(), a.dedupeKey());
    auto cask = a;
    cask.kind = UpdateHistoryKind::cask;
    EXPECT_EQ(cask.dedupeKey(), "cask|com.example.app|1.0|2.0|sparkle");
}

TEST(UpdateHistoryEntryTest, NormalizeKeepsTheRetainedNewestOnePerUpdateNewestFirst) {
    // With 30 days of retention, 31 days is out and 29 days is in. The full day on either side
    // leaves room for a daylight-saving hour in the calendar calculation.
    const auto old = entry("a", "1", "2", kNow - 31 * kDay);
    const auto recent = entry("b", "1", "2", kNow - 29 * kDay);
    const auto dupOlder = entry("c", "1", "2", kNow - 5 * kDay);
    // Same update as dupOlder once the identifier is trimmed and lowered. It also stands later in
    // the list below, so keeping it shows that the newer date wins over the earlier position.
    const auto dupNewer = entry(" C ", "1", "2", kNow - 2 * kDay);
    const auto tieFirst = entry("d", "1", "2", kNow - 3 * kDay);
    const auto tieSecond = entry("D", "1", "2", kNow - 3 * kDay);
    const auto sameDateOther = entry("e", "1", "2", kNow - 3 * kDay);

    const auto result = UpdateHistoryEntry::normalize(
        {old, recent, dupOlder, tieFirst, dupNewer, tieSecond, sameDateOther}, 30, kNow);
    // Of the seven entries three go: one for its age and one from each of the two duplicate pairs.
    ASSERT_EQ(result.size(), 4u);
    EXPECT_EQ(result[0], dupNewer);
    EXPECT_EQ(result[1], tieFirst);       // equal dates: the first met wins ...
    EXPECT_EQ(result[2], sameDateOther);  // ... and keeps list order among equal dates
    EXPECT_EQ(result[3], recent);
}

TEST(UpdateHistoryEntryTest, SubtractingCalendarDaysKeepsTheTimeOfDay) {
    // Zero days must give back the exact instant, with its fraction of a second.
    EXPECT_EQ(subtractCalendarDays(kNow + 0.25, 0), kNow + 0.25);
    const double back = subtractCalendarDays(kNow, 30);
    // 30 calendar days are 30 x 24 hours, give or take one daylight-saving hour.
    EXPECT_NEAR(kNow - back, 30 * kDay, 3600);
}

TEST(UpdateHistoryEntryTest, JsonKeepsFieldNamesDatesSince2001AndTheReceiptsFields) {
    // 978307200 is 2001-01-01T00:00:00Z in Unix seconds, so the stored date should be the 1000.5
    // added here. Halves are exact in binary, which is why the JSON numbers can be compared for
    // equality.
    auto e = entry("com.example.app", "1.0", "2.0", 978307200.0 + 1000.5);
    e.kind = UpdateHistoryKind::formula;
    e.versionTransition = UpdateVersionTransition::upgrade;
    PublisherMigrationReceipt migration;
    migration.operationID = Uuid::random();
    migration.candidateFingerprint = {"f"};
    migration.migrationIdentifier = Uuid::random();
    migration.envelopeDigest = "d";
    migration.existingBundleIdentifier = "com.example.app";
    migration.replacementBundleIdentifier = "com.example.app2";
    migration.recordedAt = 978307200.0 + 12.5;
    e.publisherMigrationReceipt = migration;

    const nlohmann::json json = encodeRecord(e, DateEncoding::secondsSince2001);
    EXPECT_EQ(json["updateDate"], 1000.5);
    EXPECT_EQ(json["sourceType"], "sparkle");
    EXPECT_EQ(json["kind"], "formula");
    EXPECT_EQ(json["versionTransition"], "upgrade");
    EXPECT_EQ(json["id"], e.id.text());
    EXPECT_EQ(json["publisherMigrationReceipt"]["recordedAt"], 12.5);
    EXPECT_EQ(json["publisherMigrationReceipt"]["migrationIdentifier"], migration.migrationIdentifier.text());
    // A receipt that is not set leaves its key out instead of writing null.
    EXPECT_FALSE(json.contains("packageInstallationReceipt"));

    auto decoded = decodeRecord<UpdateHistoryEntry>(json, DateEncoding::secondsSince2001);
    ASSERT_TRUE(decoded) << decoded.error().description();
    EXPECT_EQ(*decoded, e);

    // Each failing variant starts again from the good JSON, so exactly one thing is wrong at a
    // time: an unknown source, a missing version, an unknown kind, and a gap inside the nested
    // receipt, which fails the whole entry.
    nlohmann::json bad = json;
    bad["sourceType"] = "sourceforge";
    EXPECT_FALSE(decodeRecord<UpdateHistoryEntry>(bad, DateEncoding::secondsSince2001));
    bad = json;
    bad.erase("toVersion");
    EXPECT_FALSE(decodeRecord<UpdateHistoryEntry>(bad, DateEncoding::secondsSince2001));
    bad = json;
    bad["kind"] = "plugin";
    EXPECT_FALSE(decodeRecord<UpdateHistoryEntry>(bad, DateEncoding::secondsSince2001));
    bad = json;
    bad["publisherMigrationReceipt"].erase("envelopeDigest");
    EXPECT_FALSE(decodeRecord<UpdateHistoryEntry>(bad, DateEncoding::secondsSince2001));
}

// Older stored data: no kind, nulls for the optional keys; stored texts are shown redacted, on one line.
TEST(UpdateHistoryEntryTest, ReadingFillsWhatOlderDataLacksAndSanitisesTheTexts) {
    auto e = entry("com.example.app", "1.0", "2.0", 978307200.0 + 1000);
    e.appName = "Editor\nhttps://example.com/?token=abc";
    nlohmann::json json = encodeRecord(e, DateEncoding::secondsSince2001);
    json.erase("kind");
    // An explicit null reads the same as a missing key: the optional stays empty and decoding
    // succeeds.
    json["versionTransition"] = nullptr;
    json["unknownPromotionReceipt"] = nullptr;
    auto decoded = decodeRecord<UpdateHistoryEntry>(json, DateEncoding::secondsSince2001);
    ASSERT_TRUE(decoded) << decoded.error().description();
    EXPECT_EQ(decoded->kind, UpdateHistoryKind::app);
    EXPECT_FALSE(decoded->versionTransition);
    EXPECT_FALSE(decoded->unknownPromotionReceipt);
    EXPECT_EQ(decoded->appName, "Editor [redacted URL]");
    // The fallback to app applies only when the key is missing; a stored kind is kept.
    json["kind"] = "formula";
    EXPECT_EQ(decodeRecord<UpdateHistoryEntry>(json, DateEncoding::secondsSince2001)->kind, UpdateHistoryKind::formula);
}

}  // namespace
}  // namespace tandrel
