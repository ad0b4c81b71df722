/*
 * Checks the request that names one change to an application bundle, and the naming rule for the
 * backups such changes leave behind. The first half encodes requests to JSON and decodes them
 * again, showing what decoding refuses and what it lets through unchecked. The second half builds
 * a backup path from an application path and a transaction, then tests which paths are recognised
 * as a backup of a given application. The two halves share only the path format.
 */
#include "shared/PrivilegedApplicationBundleRequest.h"

#include <gtest/gtest.h>

namespace tandrel {
namespace {

using Mutation = PrivilegedApplicationBundleMutation;
namespace Backup = ApplicationBundleBackupPolicy;

TEST(PrivilegedApplicationBundleRequest, EncodesTheKeysInOrderAndLeavesOutAnAbsentRelatedPath) {
    // The JSON is compared as text, so the order of the keys is part of the check. A missing
    // related path leaves its key out and does not write null.
    const PrivilegedApplicationBundleRequest removal(Mutation::removeStaging, "/Applications/Foo.app");
    EXPECT_EQ(removal.encodedJSON().value(),
              R"({"protocolVersion":1,"mutation":"removeStaging","sourcePath":"/Applications/Foo.app"})");

    const PrivilegedApplicationBundleRequest move(Mutation::backupInstalled, "/Applications/Foo.app",
                                                  std::filesystem::path("/Applications/.Foo.tandrel-last-known-good.app"));
    EXPECT_EQ(move.encodedJSON().value(),
              R"({"protocolVersion":1,"mutation":"backupInstalled","sourcePath":"/Applications/Foo.app",)"
              R"("relatedPath":"/Applications/.Foo.tandrel-last-known-good.app"})");
}

TEST(PrivilegedApplicationBundleRequest, RoundTripsEveryMutationAndUnusualPaths) {
    // Walks the table of cases itself, so a mutation added there is covered without a change here.
    // Each raw value has to map to its mutation and back.
    for (const auto& [mutation, raw] : JsonEnumCases<Mutation>::cases) {
        EXPECT_EQ(privilegedApplicationBundleMutationFromRawValue(raw), mutation);
        EXPECT_EQ(privilegedApplicationBundleMutationRawValue(mutation), raw);
        // Spaces, accented letters, a dash and curly quotes have to come back unchanged from the
        // JSON.
        const PrivilegedApplicationBundleRequest request(mutation, "/Applications/My App.app",
                                                         std::filesystem::path("/Applications/Ünïcødé – “App”.app"));
        auto decoded = PrivilegedApplicationBundleRequest::decodeJSON(request.encodedJSON().value());
        ASSERT_TRUE(decoded.has_value()) << decoded.error().description();
        EXPECT_EQ(*decoded, request);
    }
    EXPECT_FALSE(privilegedApplicationBundleMutationFromRawValue("RemoveStaging").has_value());
}

TEST(PrivilegedApplicationBundleRequest, DecodingChecksOnlyTheShapeAndTheMutation) {
    struct Case {
        const char* json;
        bool decodes;
    };
    // Decoding asks for a whole number as version, a known mutation and a source path, and for
    // text if a related path is given. Version 2, a relative path and extra keys all pass, so a
    // caller has to judge those values itself. A version written as the text "1" is not converted
    // and fails.
    const std::vector<Case> cases = {
        {R"({"protocolVersion":2,"mutation":"stage","sourcePath":"/a","relatedPath":"/b"})", true},
        {R"({"protocolVersion":1,"mutation":"removeStaging","sourcePath":"/a","relatedPath":null,"extra":[1]})", true},
        {R"({"protocolVersion":1,"mutation":"removeStaging","sourcePath":"relative/not/checked"})", true},
        {R"({"protocolVersion":1,"mutation":"RemoveStaging","sourcePath":"/a"})", false},
        {R"({"protocolVersion":1,"mutation":"deleteEverything","sourcePath":"/a"})", false},
        {R"({"protocolVersion":1,"mutation":"stage"})", false},
        {R"({"mutation":"stage","sourcePath":"/a"})", false},
        {R"({"protocolVersion":"1","mutation":"stage","sourcePath":"/a"})", false},
        {R"({"protocolVersion":1,"mutation":"stage","sourcePath":"/a","relatedPath":7})", false},
        {R"(["stage"])", false},
        {R"({"protocolVersion":1,)", false},
    };
    for (const auto& c : cases) {
        auto decoded = PrivilegedApplicationBundleRequest::decodeJSON(c.json);
        EXPECT_EQ(decoded.has_value(), c.decodes) << c.json;
    }
    // This and the check of cases[1] below pick rows by position, so the first two rows of the
    // table have to stay where they are.
    auto version2 = PrivilegedApplicationBundleRequest::decodeJSON(cases[0].json).value();
    EXPECT_EQ(version2.protocolVersion, 2);
    EXPECT_EQ(version2.relatedPath, "/b");
    // A related path of null decodes as absent.
    EXPECT_FALSE(PrivilegedApplicationBundleRequest::decodeJSON(cases[1].json).value().relatedPath.has_value());
}

TEST(ApplicationBundleBackupPolicy, BackupNameCarriesTheLowerCaseTransaction) {
    const Uuid transaction = Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F").value();
    // The transaction was parsed from capitals but is written in small letters. The name is a dot,
    // the bundle's name without its extension, the fixed marker, the transaction and ".app", in
    // the same folder as the application.
    EXPECT_EQ(Backup::backupURL("/Applications/Foo.app", transaction),
              "/Applications/.Foo.tandrel-last-known-good-e621e1f8-c36c-495a-93fc-0c247a3e6e5f.app");
    // A slash at the end of the application path must not be taken for an empty file name.
    EXPECT_EQ(Backup::backupURL("/Users/me/Applications/My Tool.app/", transaction),
              "/Users/me/Applications/.My Tool.tandrel-last-known-good-e621e1f8-c36c-495a-93fc-0c247a3e6e5f.app");
}

TEST(ApplicationBundleBackupPolicy, RecognisesOnlyItsOwnBackupNames) {
    const std::filesystem::path app = "/Applications/Foo.app";
    const std::string lower = "e621e1f8-c36c-495a-93fc-0c247a3e6e5f";
    const std::string upper = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
    // Feeds the builder's own result into the recogniser, so the two cannot drift apart unnoticed.
    const std::string made = Backup::backupURL(app, Uuid::parse(upper).value()).string();
    struct Case {
        std::string candidate;
        std::filesystem::path application;
        bool expected;
    };
    // Both paths are normalised first, so "." and ".." do not matter, and the folders must then
    // agree. The application's extension may be in capitals, but the backup's name is compared
    // exactly: capitals in the transaction or in ".app", braces, or an empty transaction are
    // refused. The name without any transaction is accepted as well. An application path without
    // the .app extension has no backups at all.
    const std::vector<Case> cases = {
        {made, app, true},
        {"/Applications/./.Foo.tandrel-last-known-good-" + lower + ".app", app, true},
        {"/Applications/Sub/../.Foo.tandrel-last-known-good-" + lower + ".app", app, true},
        {"/Applications/.Foo.tandrel-last-known-good.app", app, true},
        {made, "/Applications/./Foo.app", true},
        {"/Applications/.Foo.tandrel-last-known-good-" + lower + ".app", "/Applications/Foo.APP", true},
        {"/Other/.Foo.tandrel-last-known-good-" + lower + ".app", app, false},
        {"/Other/.Foo.tandrel-last-known-good.app", app, false},
        {"/Applications/.Foo.tandrel-last-known-good-" + upper + ".app", app, false},
        {"/Applications/.Foo.tandrel-last-known-good-" + lower + ".APP", app, false},
        {"/Applications/.Foo.tandrel-last-known-good.APP", app, false},
        {"/Applications/.Foo.tandrel-last-known-good-not-a-uuid.app", app, false},
        {"/Applications/.Foo.tandrel-last-known-good-.app", app, false},
        {"/Applications/.Foo.tandrel-last-known-good-{" + lower + "}.app", app, false},
        {"/Applications/.Bar.tandrel-last-known-good-" + lower + ".app", app, false},
        {"/Applications/Foo.tandrel-last-known-good.app", app, false},
        {"/Applications/.Foo.tandrel-last-known-good.app", "/Applications/Foo", false},
        {"/Applications/.Foo.tandrel-last-known-good.app", "/Applications/Foo.bundle", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Backup::isBackup(c.candidate, c.application), c.expected)
            << c.candidate << " for " << c.application;
    }
}

}  // namespace
}  // namespace tandrel
