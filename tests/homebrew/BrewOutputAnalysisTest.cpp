/*
 * Checks the parts of Homebrew job handling that can be judged from text and files without running
 * brew. Job records are encoded and decoded, then summarised for display; brew's output is
 * searched for version changes and for signs that an upgrade completed. Install receipts and app
 * bundles written to a temporary folder decide whether a cask counts as installed, and command
 * lines are split into arguments and cask tokens. Most calls are plain functions or static methods
 * fed directly by the test, so the order of steps matters mainly in the receipt test, where each
 * step changes the files left by the one before.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "base/Dates.h"
#include "homebrew/BrewJobManager.h"
#include "support/FakeBrew.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;

// The command text is the same whatever the targets are, so what these tests see comes from the
// targets and the output. The status is set to running because a newly queued job would not yet
// have output to judge.
BrewJob caskJob(std::vector<std::string> targets) {
    BrewJob job = BrewJob::queued(BrewJobType::upgradeCask, std::move(targets), "brew upgrade --cask x", 0);
    job.status = BrewJobStatus::running;
    return job;
}

TEST(BrewJobRecordTest, ReadsStrictlyAndRoundTrips) {
    BrewJob job = BrewJob::queued(BrewJobType::upgradeCask, {"firefox"}, "brew upgrade --cask firefox", 1'700'000'000.25);
    job.startedAt = canonicalInstant(1'700'000'001.5);
    job.exitCode = -2;
    job.batchID = Uuid::random();
    // The optional fields are filled in so that the final comparison would notice one that is lost
    // in writing or reading.
    job.expectedPackageUpdate = PendingFormulaUpdate{"firefox", "1", "2"};
    job.packageHomepage = Url::parse("https://example.org/");
    job.followUp = BrewJobFollowUp::none;
    job.extraEnv = std::map<std::string, std::string>{{"A", "b"}};
    job.pendingAdoptions = {{"Example App", "com.example.app", "/Applications/Example App.app", true}};
    const std::string written = encodeBrewJobs({job});
    // A bundle's place is stored as its absolute file URL.
    EXPECT_NE(written.find(R"("installLocation":"file:///Applications/Example%20App.app")"), std::string::npos)
        << written;
    const auto back = decodeBrewJobs(written);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->front(), job);

    // These fields are shared by the cases below and are valid on their own except for the missing
    // status. Each case appends its text, starting with a comma, so a refusal comes from the
    // appended part.
    const std::string base = R"("id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","type":"custom","targets":[],)"
                             R"("command":"x","createdAt":1.5,"logFileName":"a.log")";
    struct Case {
        std::string extra;
        bool readable;
    };
    // Null is accepted for the optional lists and the follow-up but not for the status, whose
    // names are also case-sensitive. The exit code 2147483648 is one more than a signed 32-bit
    // integer can hold, and 1.5 is not an integer. A formula update that names only the old
    // version makes the whole job unreadable instead of being dropped.
    const Case cases[] = {
        {R"(,"status":"queued")", true},
        {R"(,"status":"queued","pendingFormulaUpdates":null,"pendingAdoptions":null,"followUp":null)", true},
        {R"(,"status":"paused")", false},
        {R"(,"status":"Queued")", false},
        {R"(,"status":"")", false},
        {R"(,"status":null)", false},
        {R"(,"status":"queued","followUp":"later")", false},
        {R"(,"status":"queued","exitCode":2147483648)", false},
        {R"(,"status":"queued","exitCode":1.5)", false},
        {R"(,"status":"queued","batchID":"nope")", false},
        {R"(,"status":"queued","pendingFormulaUpdates":[{"name":"a","fromVersion":"1"}])", false},
        // The adoption's place: an absolute file URL (or, as earlier histories wrote it, an
        // absolute path); anything else makes the job unreadable.
        {R"(,"status":"queued","pendingAdoptions":[{"name":"A","bundleIdentifier":"a","installLocation":)"
         R"("file:///Applications/A.app","wasIgnored":false}])", true},
        {R"(,"status":"queued","pendingAdoptions":[{"name":"A","bundleIdentifier":"a","installLocation":)"
         R"("/Applications/A.app","wasIgnored":false}])", true},
        {R"(,"status":"queued","pendingAdoptions":[{"name":"A","bundleIdentifier":"a","installLocation":)"
         R"("Applications/A.app","wasIgnored":false}])", false},
        {R"(,"status":"queued","pendingAdoptions":[{"name":"A","bundleIdentifier":"a","installLocation":)"
         R"("https://example.com/A.app","wasIgnored":false}])", false},
        {R"(,"status":"queued","pendingAdoptions":[{"name":"A","bundleIdentifier":"a","installLocation":)"
         R"("file://host/A.app","wasIgnored":false}])", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra);
        const auto decoded = decodeBrewJobs("[{" + base + c.extra + "}]");
        EXPECT_EQ(decoded.has_value(), c.readable);
        if (decoded) {
            // An absent list and a null list both read as an empty one.
            EXPECT_TRUE(decoded->front().pendingFormulaUpdates.empty());
            // The file URL and the plain path must give the same place, so code after decoding
            // deals with one form.
            for (const auto& adoption : decoded->front().pendingAdoptions)
                EXPECT_EQ(adoption.installLocation, "/Applications/A.app");
        }
    }
}

TEST(BrewJobRecordTest, LabelsAndBatchSummaries) {
    const auto make = [](BrewJobStatus status, std::optional<BrewJobFollowUp> followUp = std::nullopt) {
        BrewJob job = BrewJob::queued(BrewJobType::upgradeFormula, {"a"}, "brew upgrade --formula a", 0);
        job.status = status;
        job.followUp = followUp;
        return job;
    };
    using S = BrewJobStatus;
    EXPECT_EQ(batchSummaryText({}), "Preparing upgrades…");
    // Once no job is left to do, the summary changes from progress to totals. A skipped job with
    // no follow-up counts as up to date, not as a problem.
    EXPECT_EQ(batchSummaryText({make(S::success), make(S::success), make(S::skipped, BrewJobFollowUp::none)}),
              "2 updated · 1 up to date");
    // Success and failure both count as finished, giving 2 of 4. The queued job appears only in
    // the total, and the failed one is counted again under attention.
    EXPECT_EQ(batchSummaryText({make(S::success), make(S::running), make(S::queued), make(S::failed)}),
              "2 of 4 finished · 1 upgrading · 1 need attention");
    // A job waiting for permission needs attention but is not finished, which agrees with isActive
    // being true for it below.
    EXPECT_EQ(batchSummaryText({make(S::success), make(S::needsPermission)}),
              "1 of 2 finished · 0 upgrading · 1 need attention");
    // For a skipped job the follow-up decides the label: unset means someone must look at it,
    // while an explicit none means there was nothing to do.
    EXPECT_EQ(make(S::skipped).rowStatusLabel(), "Needs attention");
    EXPECT_EQ(make(S::skipped, BrewJobFollowUp::none).rowStatusLabel(), "Up to Date");
    EXPECT_TRUE(make(S::needsPermission).isActive());
    EXPECT_FALSE(make(S::skipped).isActive());
}

TEST(BrewOutputAnalysisTest, UpgradeTransitionsAndCompletion) {
    const BrewJob firefox = caskJob({"firefox"});
    EXPECT_EQ(BrewJobManager::parseUpgradeTransitions(firefox, "==> Upgrading firefox\n120.0 -> 121.0\n"),
              (std::vector<PendingFormulaUpdate>{{"firefox", "120.0", "121.0"}}));
    // The Unicode arrow is accepted as well as the ASCII one.
    EXPECT_TRUE(BrewJobManager::parseUpgradeTransitions(firefox, "==> Upgrading firefox\n120.0 → 121.0\n"));
    // Each of these outputs must give no transition at all. In the first, two blocks for the same
    // token disagree, 1 to 2 and 1 to 3, so neither is chosen. In the last, firefox is only a
    // prefix of the token in the heading, which is not a match.
    const std::pair<std::string, const char*> none[] = {
        {"==> Upgrading firefox\n1 -> 2\n==> Upgrading firefox\n1 -> 3\n", "two different blocks"},
        {"==> Upgrading firefox\n1 -> 1\n", "same version"},
        {"==> Upgrading firefox\n1 -> beta\n", "version starting with a letter"},
        {"==> Upgrading firefox-beta\n1 -> 2\n", "another token"},
    };
    for (const auto& [output, why] : none) EXPECT_FALSE(BrewJobManager::parseUpgradeTransitions(firefox, output)) << why;
    // The result is ordered by token, not by the order of the targets or of the output: both of
    // those start with b-cask, yet a-cask comes first.
    EXPECT_EQ(BrewJobManager::parseUpgradeTransitions(caskJob({"b-cask", "a-cask"}),
                                                      "==> Upgrading b-cask\n1 -> 2\n==> Upgrading a-cask\n3 -> 4\n"),
              (std::vector<PendingFormulaUpdate>{{"a-cask", "3", "4"}, {"b-cask", "1", "2"}}));

    // Builds one output with an upgrade block, a refusal for the given cask, a cleanup notice and
    // a log line containing "Error: x". The success line goes before or after the refusal, which
    // is the order the last check depends on.
    const auto output = [](std::string refused, bool successFirst = true) {
        const std::string success = "🍺  firefox was successfully upgraded!\n";
        const std::string notice = "Warning: `brew cleanup` has not been run in the last 30 days\n";
        return "==> Upgrading firefox\n1 -> 2\n" + (successFirst ? success : "") +
               "Error: Refusing to load cask " + refused + " from untrusted tap other/tap\n" + notice +
               (successFirst ? "" : success) + "[2026-01-01T00:00:00Z] job=X event=failed Error: x\n";
    };
    // The refused cask is not the target, and success was printed before the refusal, so the job
    // completed despite the later warning and log line.
    EXPECT_TRUE(BrewJobManager::classifyCompletion(firefox, output("other/tap/thing")));
    // Here the last part of the refused name is the target's token, so the earlier success line is
    // not enough, even though the tap differs.
    EXPECT_FALSE(BrewJobManager::classifyCompletion(firefox, output("someone/tap/firefox")));
    EXPECT_FALSE(BrewJobManager::classifyCompletion(firefox, output("other/tap/thing", false)));
    // With no targets there is nothing to compare the refused cask with, and the refusal is still
    // recognised.
    EXPECT_TRUE(BrewJobManager::untrustedTapRefusal("Error: Refusing to load cask a from untrusted tap b", caskJob({})));
}

TEST(BrewOutputAnalysisTest, CaskReceiptsAndBundles) {
    // A cask version with one comma is compared in two parts, so "1.2.3,456" needs both 1.2.3 and
    // 456 and fails when the second is absent. A version without a comma may match the second
    // value alone. One with two commas fails even if both values equal the whole text.
    EXPECT_TRUE(BrewJobManager::caskVersionMatches("1.2.3,456", "1.2.3", "456"));
    EXPECT_FALSE(BrewJobManager::caskVersionMatches("1.2.3,456", "1.2.3", std::nullopt));
    EXPECT_TRUE(BrewJobManager::caskVersionMatches("1.2.3", std::nullopt, "1.2.3"));
    EXPECT_FALSE(BrewJobManager::caskVersionMatches("1,2,3", "1,2,3", "1,2,3"));

    test::TempDir dir;
    const fs::path caskroom = dir / "Caskroom";
    const fs::path apps = dir / "Applications", userApps = dir / "home" / "Applications";
    const double reference = 1'700'000'000;
    // Each call opens the same receipt file and truncates it, so the latest time and app name
    // replace the earlier ones. The version folder foo/2.0 is created too.
    const auto receipt = [&](double time, const std::string& app) {
        fs::create_directories(caskroom / "foo" / "2.0");
        fs::create_directories(caskroom / "foo" / ".metadata");
        std::ofstream(caskroom / "foo" / ".metadata" / "INSTALL_RECEIPT.json")
            << R"({"source":{"version":"2.0"},"time":)" << std::to_string(time)
            << R"(,"uninstall_artifacts":[{"app":[")" << app << R"("]}]})";
    };
    const auto verify = [&] {
        return BrewJobManager::verifyCaskInstallReceipt(caskroom, "foo", "2.0", reference, {apps, userApps});
    };
    test::writeAppBundle(apps / "Foo.app", "org.example.foo", "2.0");
    // A receipt may be slightly older than the reference time: 1.5 seconds before it passes and
    // 2.5 seconds before it fails, so the allowance lies between the two.
    receipt(reference - 1.5, "Foo.app");
    EXPECT_TRUE(verify());
    receipt(reference - 2.5, "Foo.app");
    EXPECT_FALSE(verify());
    // The time is good again and Foo.app is still in place, so the failure comes from the app
    // being named with a folder in front.
    receipt(reference, "sub/Foo.app");
    EXPECT_FALSE(verify());
    // Restores the valid receipt first, so that the second copy of the bundle is the only thing
    // left to fail.
    receipt(reference, "Foo.app");
    test::writeAppBundle(userApps / "Foo.app", "org.example.foo", "2.0");
    EXPECT_FALSE(verify()) << "the name is in both folders";
    // Removing the user's copy ends the ambiguity, leaving the bundle's executable as the only
    // cause of the next failure.
    fs::remove_all(userApps);
    test::writeAppBundle(apps / "Foo.app", "org.example.foo", "2.0", false);
    EXPECT_FALSE(verify()) << "the executable is not executable";
    EXPECT_FALSE(BrewJobManager::verifyInstalledCaskVersions({{"a/b", "1", "2"}}, reference, {caskroom}, {apps}));
    // With no updates to verify there is nothing that could fail, so the answer is positive.
    EXPECT_TRUE(BrewJobManager::verifyInstalledCaskVersions({}, reference, {caskroom}, {apps}));
}

TEST(BrewOutputAnalysisTest, CommandParsing) {
    using V = std::vector<std::string>;
    EXPECT_EQ(tokenizeShellCommand("brew upgrade --cask 'My App'"), (V{"brew", "upgrade", "--cask", "My App"}));
    // Outside quotes a backslash keeps the following space in the word. Inside single quotes a
    // backslash and a double quote are ordinary characters.
    EXPECT_EQ(tokenizeShellCommand(R"(a\ b 'c\d' 'e"f')"), (V{"a b", R"(c\d)", R"(e"f)"}));
    // An empty pair of quotes gives no word here, whereas a shell would pass an empty argument.
    EXPECT_EQ(tokenizeShellCommand(" a \t\n b '' "), (V{"a", "b"}));
    EXPECT_TRUE(tokenizeShellCommand("   ").empty());
    // Surrounding white space is ignored when looking for brew, and the word brew itself is left
    // out of the arguments.
    EXPECT_EQ(BrewJobManager::customCommandArguments("  brew upgrade --cask x \n"),
              (CustomCommandInvocation{CustomCommandInvocation::BrewArguments{{"upgrade", "--cask", "x"}}}));
    // The match is case-sensitive, so this line is kept as a shell command, unchanged down to its
    // leading space.
    EXPECT_EQ(BrewJobManager::customCommandArguments(" Brew x"),
              (CustomCommandInvocation{CustomCommandInvocation::ShellCommand{" Brew x"}}));
    // A formula upgrade names no casks, so wget must not be taken for one.
    EXPECT_TRUE(BrewJobManager::caskTokens({"upgrade", "--formula", "wget"}, {}).empty());
    EXPECT_EQ(BrewJobManager::caskTokens({"upgrade", "--cask", "--force", "--greedy", "a", "b"}, {}), (V{"a", "b"}));
    // Targets already recorded for the job take precedence over tokens read from the arguments.
    EXPECT_EQ(BrewJobManager::caskTokens({"upgrade", "--cask", "a"}, {"t"}), (V{"t"}));
}

}  // namespace
}  // namespace tandrel
