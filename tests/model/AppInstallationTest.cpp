/*
 * Pins the behaviour of the installation record: its hashed identifier, its strict JSON form,
 * channel and product family detection, and the comparison of editions installed side by side.
 * Records come from makeInstallation or from decoded JSON, and a test then alters single fields of
 * a copy to isolate one rule. Where a result depends on the disk, the test writes real bundles
 * into a TempDir and builds a record that matches them. Sibling listing feeds the newer-edition
 * and removal checks, so those run on the list taken earlier in the same test.
 */
#include "model/AppInstallation.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/Dates.h"
#include "base/Json.h"
#include "support/BundleBuilder.h"
#include "support/ModelFixtures.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

using test::BundleBuilder;
using test::makeInstallation;
using test::TempDir;

TEST(AppInstallation, StableIdentifierIsVersion4HashOfIdentifierAndPath) {
    const Uuid id = AppInstallation::stableIdentifier("com.example.app", "/Applications/Example.app");
    // The literal fixes the exact hash, so a change to the hashed input or to the letter case of
    // the text shows up here. Identifiers already stored would no longer match after such a
    // change.
    EXPECT_EQ(id.text(), "52D76DC7-EED1-4D08-AC64-463F86ACF16B");
    // A trailing slash is dropped before hashing, while the letter case of the bundle identifier
    // counts.
    EXPECT_EQ(AppInstallation::stableIdentifier("com.example.app", "/Applications/Example.app/"), id);
    EXPECT_NE(AppInstallation::stableIdentifier("COM.EXAMPLE.APP", "/Applications/Example.app"), id);
    EXPECT_NE(AppInstallation::stableIdentifier("com.example.app", "/Applications/Other.app"), id);

    // A single hash could carry the right version and variant digits by chance, hence several
    // inputs. In the 8-4-4-4-12 layout, index 14 opens the third group and holds the version
    // digit, and index 19 opens the fourth and holds the variant, which must be 8, 9, A or B.
    for (const char* bundle : {"a", "com.x.y", "COM.EXAMPLE.APP", "org.z"}) {
        const std::string text = AppInstallation::stableIdentifier(bundle, "/Applications/Z.app").text();
        EXPECT_EQ(text[14], '4') << text;
        EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos) << text;
    }
    // A record built without an explicit identifier gets the stable one.
    EXPECT_EQ(makeInstallation("1.0", std::nullopt, "com.example.app", "/Applications/Example.app").id, id);
}

// Holds no optional key, so the tests can add one at a time. Each call parses anew, and the caller
// may edit its copy freely. The %20 in the location checks that URL escapes are undone on the way
// in.
nlohmann::json fullInstallationJson() {
    return nlohmann::json::parse(R"({
        "id": "52D76DC7-EED1-4D08-AC64-463F86ACF16B",
        "name": "Example", "bundleIdentifier": "com.example.app", "currentVersion": "1.2",
        "installLocation": "file:///Applications/Example%20App.app",
        "homebrewStatus": {"unknown": {}}, "lastModifiedDate": 700000000.5
    })");
}

TEST(AppInstallation, DecodingIsStrictAboutRequiredKeysOnly) {
    auto json = fullInstallationJson();
    // The encoding passed here tells the decoder which epoch the plain number in lastModifiedDate
    // counts from.
    auto decoded = decodeRecord<AppInstallation>(json, DateEncoding::secondsSince2001);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().description();
    EXPECT_EQ(decoded->installLocation, std::filesystem::path("/Applications/Example App.app"));
    // The record keeps seconds since 1970: 700000000.5 + 978307200 = 1678307200.5. The half second
    // is exact in a double, so == holds.
    EXPECT_EQ(decoded->lastModifiedDate, since1970From2001(700000000.5));
    EXPECT_FALSE(decoded->buildNumber || decoded->identity || decoded->teamId || decoded->providerIdentifier ||
                 decoded->iconData);

    // For an optional field an explicit null reads the same as a missing key.
    for (const char* key : {"buildNumber", "identity", "teamId", "providerIdentifier", "iconData"}) {
        auto withNull = json;
        withNull[key] = nullptr;
        EXPECT_TRUE(decodeRecord<AppInstallation>(withNull, DateEncoding::secondsSince2001).has_value()) << key;
    }
    // Each round erases from a fresh copy, so exactly one key is missing and the failure can be
    // blamed on it.
    for (const char* key : {"id", "name", "installLocation", "homebrewStatus", "lastModifiedDate"}) {
        auto without = json;
        without.erase(key);
        EXPECT_FALSE(decodeRecord<AppInstallation>(without, DateEncoding::secondsSince2001).has_value()) << key;
    }
    // A present identity must be whole.
    auto withIdentity = json;
    // This identity leaves out productFamily on purpose and is otherwise acceptable, as the later
    // success shows.
    withIdentity["identity"] = nlohmann::json::parse(R"({
        "bundlePath": "file:///Applications/Example%20App.app", "bundleIdentifier": "com.example.app",
        "versionInfo": {"marketingVersion": "1.2", "displayVersion": "1.2", "normalizedComponents": [1, 2],
                        "comparisonBase": "1.2"},
        "detectedBinaryArchitectures": {"arm64": true, "x86_64": false}
    })");
    auto missingFamily = decodeRecord<AppInstallation>(withIdentity, DateEncoding::secondsSince2001);
    ASSERT_FALSE(missingFamily.has_value());
    // The error has to name the missing nested key, not merely report that the record failed.
    EXPECT_NE(missingFamily.error().description().find("productFamily"), std::string::npos) << missingFamily.error().description();
    // Adding this one key turns failure into success, so nothing else was wrong. No variant is
    // given even now, which shows that a variant is optional.
    withIdentity["identity"]["productFamily"] = "com.example.app";
    EXPECT_TRUE(decodeRecord<AppInstallation>(withIdentity, DateEncoding::secondsSince2001).has_value());
    // Wrong types and a location that is no file URL fail.
    auto badType = json;
    badType["teamId"] = 5;
    EXPECT_FALSE(decodeRecord<AppInstallation>(badType, DateEncoding::secondsSince2001).has_value());
    auto badLocation = json;
    // The text is a well-formed URL, so it is the scheme that gets it refused.
    badLocation["installLocation"] = "https://example.com/Example.app";
    EXPECT_FALSE(decodeRecord<AppInstallation>(badLocation, DateEncoding::secondsSince2001).has_value());
}

TEST(AppInstallation, EncodingLeavesAbsentFieldsOutAndRoundTrips) {
    AppInstallation bare = makeInstallation("1.2", std::nullopt, "com.example.app", "/Applications/Example App.app");
    const auto json = encodeRecord(bare, DateEncoding::secondsSince2001);
    // The seven are id, name, bundleIdentifier, currentVersion, installLocation, homebrewStatus
    // and lastModifiedDate, the same keys that fullInstallationJson carries.
    EXPECT_EQ(json.size(), 7u) << json.dump();
    EXPECT_FALSE(json.contains("buildNumber"));
    // The space is escaped and no trailing slash is added, even though the location is a
    // directory.
    EXPECT_EQ(json["installLocation"], "file:///Applications/Example%20App.app");
    EXPECT_EQ(json["homebrewStatus"].dump(), R"({"unknown":{}})");

    AppInstallation full = bare;
    full.buildNumber = "45";
    full.teamId = "TEAM";
    full.providerIdentifier = "sparkle";
    // The length is given because the embedded zero byte would otherwise end the string after four
    // bytes. The first byte is not valid UTF-8 either, so JSON text cannot carry this value as it
    // stands.
    full.iconData = std::string("\x89PNG\0\x01", 6);
    full.homebrewStatus = HomebrewStatus::eligibleForAdoption("example", "1.3");
    // withIdentity returns a new record, so the identity is resolved from the old value of full
    // before the result replaces it.
    full = AppInstallation::withIdentity(full, AppInstallation::resolvedIdentity(full));
    for (const auto encoding : {DateEncoding::secondsSince2001, DateEncoding::secondsSince1970}) {
        const auto text = encodeRecordText(full, encoding);
        ASSERT_TRUE(text.has_value());
        // Searching the whole text also covers the nested identity and status. It works only while
        // no value in the record contains the letters "null".
        EXPECT_EQ(text->find("null"), std::string::npos) << *text;
        auto back = decodeRecordText<AppInstallation>(*text, encoding);
        ASSERT_TRUE(back.has_value()) << back.error().description();
        EXPECT_EQ(*back, full);
    }
}

TEST(AppInstallation, FileModificationTimeRoundTripsThroughBothDateEncodings) {
    TempDir dir;
    const auto bundle = BundleBuilder(dir.path()).name("Dated").write();
    // A time with nanoseconds that a double of seconds since 2001 cannot hold exactly.
    const timespec times[2] = {{1'700'000'000, 123'456'789}, {1'700'000'000, 123'456'789}};
    // utimensat takes the access time first and the modification time second; setting both alike
    // leaves no room for a mix-up. Since 2001 the time is 1700000000 - 978307200 = 721692800
    // seconds, where neighbouring doubles lie about 119 nanoseconds apart.
    ASSERT_EQ(::utimensat(AT_FDCWD, bundle.c_str(), times, 0), 0);
    // The time is read back because a file system may store it more coarsely than asked. The
    // expected value is therefore what the disk holds, not what was requested.
    struct stat status {};
    ASSERT_EQ(::stat(bundle.c_str(), &status), 0);
    const double modified = instantFromTimespec(status.st_mtim.tv_sec, status.st_mtim.tv_nsec);

    AppInstallation installation = makeInstallation("1.0", "1", "com.example.fixture", bundle);
    installation.lastModifiedDate = modified;
    for (const auto encoding : {DateEncoding::secondsSince2001, DateEncoding::secondsSince1970}) {
        auto text = encodeRecordText(installation, encoding);
        ASSERT_TRUE(text.has_value());
        auto back = decodeRecordText<AppInstallation>(*text, encoding);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->lastModifiedDate, modified);  // exact: a reload compares dates with ==
        EXPECT_EQ(*back, installation);
    }
}

TEST(AppInstallation, ReleaseChannelTokensAndProductFamilies) {
    // A token must be a whole piece of the text, compared without regard to case. "pre-beta-1"
    // splits at the hyphens into pre, beta and 1 and matches, while "beta2" and "betas" do not.
    // Splitting "tool beta-1" gives either "beta-1" or "tool beta", and neither is a token.
    // Brackets are not stripped, so "(Preview)" finds nothing.
    const struct {
        const char* text;
        std::optional<std::string> token;
    } tokens[] = {
        {"tool-dev-beta", "beta"},   // table order decides, not the position
        {"beta2", std::nullopt},     {"betas", std::nullopt}, {"pre-beta-1", "beta"},
        {"tool beta-1", std::nullopt},  // neither split leaves a whole "beta"
        {"Version 3 (Preview)", std::nullopt}, {"App NIGHTLY", "nightly"}, {"x..rc", "rc"},
        {"Caf\u00e9\u00a0Beta", "beta"},  // beyond ASCII: a no-break space splits too
    };
    for (const auto& row : tokens) EXPECT_EQ(detectReleaseChannelToken(row.text), row.token) << row.text;

    // The identifier is trimmed and lowercased, and the channel is cut out of it to give the
    // family. The cut applies wherever ".beta" occurs: "com.vendor.betamax.beta" loses it twice
    // and becomes "com.vendormax". An identifier that would end up empty, as ".beta" would, stays
    // whole. When the identifier names no channel, the display name may supply it.
    const struct {
        const char* bundle;
        const char* name;
        ProductFamily expected;
    } families[] = {
        {"com.vendor.app.beta", "App", {"com.vendor.app", "beta"}},
        {"com.vendor.app", "App Beta", {"com.vendor.app", "beta"}},
        {"com.vendor.app-nightly", "App", {"com.vendor.app", "nightly"}},
        {"com.vendor.betamax.beta", "X", {"com.vendormax", "beta"}},
        {"  Com.Vendor.App\n", "App", {"com.vendor.app", std::nullopt}},
        {"com.vendor.app", "Vendor App Insiders", {"com.vendor.app", "insiders"}},
        {"com.vendor.app.rc", "App", {"com.vendor.app", "rc"}},
        {".beta", "X", {".beta", "beta"}},
        {"com.vendor.caf\u00e9", "Caf\u00e9\u3000Canary", {"com.vendor.caf\u00e9", "canary"}},
    };
    for (const auto& row : families)
        EXPECT_EQ(detectProductFamily(row.bundle, row.name), row.expected) << row.bundle << " / " << row.name;
}

TEST(AppInstallation, EditionVersionOfTheEditionProductOnly) {
    // The edition is read from the folder name, and the version must equal it or continue it after
    // a dot. "2024.1.2" continues "2024.1", but "2024.10" only shares its leading characters and
    // "2024.1-2" goes on with a hyphen. A two-digit year does not count, and the bundle identifier
    // must match in letter case.
    const struct {
        const char* bundle;
        const char* folder;
        const char* version;
        std::optional<std::string> edition;
    } rows[] = {
        {"com.tableausoftware.tableaudesktop", "Product 2024.1.app", "2024.1", "2024.1"},
        {"com.tableausoftware.tableaudesktop", "Product 2024.1.app", "2024.1.2", "2024.1"},
        {"com.tableausoftware.tableaudesktop", "Product 2024.1.app", "2024.10", std::nullopt},
        {"com.tableausoftware.tableaudesktop", "Product 2024.1.app", "2024.1-2", std::nullopt},
        {"com.tableausoftware.tableaudesktop", "Product 2024.1.app", "2023.4.0", std::nullopt},
        {"com.tableausoftware.tableaudesktop", "Product 24.1.app", "24.1", std::nullopt},
        {"com.tableausoftware.tableaudesktop", "Product.app", "2024.1", std::nullopt},
        {"com.tableausoftware.TableauDesktop", "Product 2024.1.app", "2024.1", std::nullopt},
        {"com.other.app", "Product 2024.1.app", "2024.1", std::nullopt},
    };
    for (const auto& row : rows) {
        // The test puts no bundle at these paths; the answer comes from the record's identifier,
        // path and version.
        const auto installation =
            makeInstallation(row.version, std::nullopt, row.bundle, std::filesystem::path("/Applications") / row.folder);
        EXPECT_EQ(AppInstallation::editionVersion(installation), row.edition) << row.folder << " " << row.version;
    }
}

// The same identifier as in the table above; with another one, the edition functions find no
// edition.
constexpr const char* kEditionProduct = "com.tableausoftware.tableaudesktop";

// Writes a bundle named after the edition, with build "1", and returns its path. A second call
// with the same edition targets the same bundle name, which the removal test uses to change a copy
// behind the record's back.
std::filesystem::path writeEdition(const std::filesystem::path& root, const std::string& edition,
                                   const std::string& version) {
    return BundleBuilder(root).name("Product " + edition).bundleIdentifier(kEditionProduct).version(version)
        .build("1").noExecutable().write();
}

TEST(AppInstallation, SideBySideEditionsPickTheNewerAndIgnoreLinks) {
    TempDir dir;
    const auto older = writeEdition(dir.path(), "2023.4", "2023.4.2");
    writeEdition(dir.path(), "2024.1", "2024.1.5");
    const auto newest = writeEdition(dir.path(), "2024.2", "2024.2.0");
    // The link carries a later edition in its name. If links were followed, it would add a fourth
    // sibling and pose as the newest edition.
    std::filesystem::create_directory_symlink(newest, dir.path() / "Product 2025.1.app");
    // Two more decoys with higher numbers follow: a different product, and a hidden folder whose
    // property list cannot be parsed. Neither may appear in the list or make the listing fail.
    BundleBuilder(dir.path()).name("Other 2030.1").bundleIdentifier("com.other").noExecutable().write();
    dir.write(".Hidden 2031.1.app/Contents/Info.plist", "not a plist");

    // Version and build repeat what writeEdition put on disk; the removal check further down
    // depends on that match.
    const AppInstallation installation = makeInstallation("2023.4.2", "1", kEditionProduct, older);
    const auto siblings = siblingEditionInstallations(installation);
    std::vector<std::string> names;
    for (const auto& sibling : siblings) names.push_back(sibling.name);
    // The installation itself is part of the list. The order is fixed here although directory
    // iteration guarantees none.
    EXPECT_EQ(names, (std::vector<std::string>{"Product 2023.4", "Product 2024.1", "Product 2024.2"}));
    // Stops the test before the code below indexes the list.
    ASSERT_EQ(siblings.size(), 3u);
    // A sibling gets its identifier from product and path, so it agrees with a record made for the
    // same bundle elsewhere.
    EXPECT_EQ(siblings[2].id, AppInstallation::stableIdentifier(kEditionProduct, newest));
    EXPECT_EQ(siblings[2].currentVersion, "2024.2.0");
    EXPECT_EQ(siblings[2].homebrewStatus, HomebrewStatus::unknown());

    // Two siblings are newer, and the highest wins: 2024.2.0 over 2024.1.5.
    const auto newer = AppInstallation::newerInstalledEdition(installation, siblings);
    ASSERT_TRUE(newer.has_value());
    EXPECT_EQ(newer->installLocation, newest);

    // Covered by the newer edition or not.
    EXPECT_FALSE(AppInstallation::isNewerEditionInstalled("2023.4.7", installation, siblings[1]));  // own edition
    // The offered version belongs to another edition than 2023.4, and the installed sibling
    // 2024.1.5 already covers 2024.1.3. It does not reach 2024.2.0, and without a sibling nothing
    // is covered.
    EXPECT_TRUE(AppInstallation::isNewerEditionInstalled("2024.1.3", installation, siblings[1]));
    EXPECT_FALSE(AppInstallation::isNewerEditionInstalled("2024.2.0", installation, siblings[1]));
    EXPECT_FALSE(AppInstallation::isNewerEditionInstalled("2024.1.3", installation, std::nullopt));

    // Removal needs an unchanged older copy on disk.
    EXPECT_TRUE(AppInstallation::isRemovableOlderEdition(installation, siblings));
    AppInstallation stale = installation;
    // The disk still says build "1", so a record without a build no longer describes the copy
    // found there.
    stale.buildNumber.reset();
    EXPECT_FALSE(AppInstallation::isRemovableOlderEdition(stale, siblings));
    // Rewrites the same bundle as 2023.4.3 while the record still says 2023.4.2. The sibling list
    // is not refreshed, so the refusal must come from a new look at the disk.
    writeEdition(dir.path(), "2023.4", "2023.4.3");
    EXPECT_FALSE(AppInstallation::isRemovableOlderEdition(installation, siblings));
    // The newest edition itself has nothing newer, and a link is never removable.
    EXPECT_FALSE(AppInstallation::isRemovableOlderEdition(siblings[2], siblings));
    // Version and build match the real bundle and 2024.2 is still newer, so the link in the path
    // is the only thing left to cause the refusal.
    AppInstallation throughLink = makeInstallation("2024.1.5", "1", kEditionProduct, dir.path() / "Product 2024.1.app");
    std::filesystem::create_directory_symlink(dir.path() / "Product 2024.1.app", dir.path() / "Link 2024.1.app");
    throughLink.installLocation = dir.path() / "Link 2024.1.app";
    EXPECT_FALSE(AppInstallation::isRemovableOlderEdition(throughLink, siblings));

    // Not the edition product: nothing is listed.
    EXPECT_TRUE(siblingEditionInstallations(makeInstallation("1.0", std::nullopt, "com.other", older)).empty());
}

TEST(AppInstallation, NewerEditionTiesAndTeams) {
    // The team is set afterwards because makeInstallation is given none. Only these fields matter
    // here, and no bundle is written.
    auto edition = [](const char* folder, const char* version, std::optional<std::string> team) {
        auto installation = makeInstallation(version, std::nullopt, kEditionProduct,
                                             std::filesystem::path("/Applications") / folder);
        installation.teamId = std::move(team);
        return installation;
    };
    const auto a = edition("Product 2023.4.app", "2023.4.1", "TEAM");
    const auto first = edition("Product 2024.1.app", "2024.1.0", std::nullopt);
    const auto second = edition("Copy 2024.1.app", "2024.1.0", "TEAM");
    // Highest version in the test, so it would win wherever the team rule let it through.
    const auto foreign = edition("Product 2025.1.app", "2025.1.0", "OTHER");
    // The foreign edition is skipped because OTHER differs from TEAM. A missing team does not
    // count as a difference, so first and second both qualify at 2024.1.0 and list order settles
    // the tie.
    EXPECT_EQ(AppInstallation::newerInstalledEdition(a, {a, foreign, first, second}), first);  // first of equals
    EXPECT_EQ(AppInstallation::newerInstalledEdition(a, {foreign}), std::nullopt);             // teams differ
    auto teamless = a;
    teamless.teamId.reset();
    // With no team on the installation there is nothing to differ from, and 2025.1.0 is accepted.
    EXPECT_EQ(AppInstallation::newerInstalledEdition(teamless, {foreign}), foreign);
}

TEST(AppInstallation, ResolvedIdentityAndBundleVersions) {
    TempDir dir;
    // The binary property list makes the version reading below go through that format as well as
    // through XML.
    const auto bundle = BundleBuilder(dir.path()).name("Tool Beta").bundleIdentifier("com.vendor.tool.beta")
                            .version("3.1").build("310").noExecutable()
                            .infoPlistFormat(test::InfoPlistFormat::binary).write();
    AppInstallation installation = makeInstallation("3.1", "310", "com.vendor.tool.beta", bundle);
    installation.name = "Tool Beta";

    // No identity has been stored on this record yet, so this one is built from its fields and the
    // bundle.
    const auto built = AppInstallation::resolvedIdentity(installation);
    EXPECT_EQ(built.bundlePath, bundle);
    EXPECT_EQ(built.detectedBinaryArchitectures, BinarySlices{});  // no executable: both false
    // The ".beta" ending is split off the identifier: the rest is the family and the ending is the
    // variant.
    EXPECT_EQ(built.productFamily, "com.vendor.tool");
    EXPECT_EQ(built.variant, "beta");
    EXPECT_EQ(built.versionInfo, VersionInfo("3.1", std::string("310")));

    // A stored identity is answered unchanged even after the version moved on.
    auto stored = AppInstallation::withIdentity(installation, built);
    stored.currentVersion = "4.0";
    EXPECT_EQ(AppInstallation::resolvedIdentity(stored), built);
    // Attaching an identity keeps the record's id, so lookups by id still find it.
    EXPECT_EQ(stored.id, installation.id);

    // Reads the versions from the bundle on disk. A missing bundle and an unreadable property list
    // both give no value, so a caller never sees half a result.
    EXPECT_EQ(readBundleVersions(installation), (InfoPlistVersions{"3.1", "310"}));
    EXPECT_EQ(readBundleVersions(makeInstallation("1", std::nullopt, "x", dir.path() / "Missing.app")), std::nullopt);
    // The tags are never closed, so the file exists but does not parse.
    const auto broken = BundleBuilder(dir.path()).name("Broken").rawInfoPlist("<plist><dict>").write();
    EXPECT_EQ(readBundleVersions(makeInstallation("1", std::nullopt, "x", broken)), std::nullopt);
}

TEST(AppInstallation, AvoidedAppStoreBundles) {
    // The identifier is trimmed and lowercased, then compared whole. "com.spotify.client.helper"
    // begins with a listed entry and still does not match.
    EXPECT_TRUE(isAvoidedAppStoreBundle("  COM.SPOTIFY.CLIENT \n"));
    EXPECT_TRUE(isAvoidedAppStoreBundle("com.utmapp.utm"));
    EXPECT_FALSE(isAvoidedAppStoreBundle(""));
    EXPECT_FALSE(isAvoidedAppStoreBundle("com.spotify.client.helper"));
}

}  // namespace
}  // namespace tandrel
