// Quarantine comes off a bundle only under the accepted decision for exactly its content, and only
// after that decision is on disk; xattr runs with the user's rights and the helper is the fallback.

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <filesystem>
#include <string>
#include <vector>

#include "install/InstallerFixture.h"
#include "platform/ArtifactContentDigest.h"
#include "recovery/DurableAcceptedTrustDecisionStore.h"
#include "support/BundleBuilder.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;

// On Linux, ordinary files take attributes from unprivileged users only in the "user." namespace,
// hence the prefix.
constexpr const char* kQuarantine = "user.com.apple.quarantine";

// The installer fixture is a base and so is built first, which lets the store below take its path
// from dir.
struct QuarantineRemovalTest : ::testing::Test, test::InstallerFixture {
    fs::path bundle;
    DurableAcceptedTrustDecisionStore store{dir / "Application Support/AcceptedTrustDecisions/v1"};

    void SetUp() override {
        fs::create_directories(dir / "Applications");
        // The nested file makes clearing go below the top folder, and the link gives the digest
        // something that is not a plain file.
        bundle = test::BundleBuilder(dir / "Applications").name("Foo").bundleIdentifier("com.example.foo")
                     .file("Contents/Resources/en.lproj/Main.strings", "hello").symlink("Contents/Current", "Resources")
                     .write();
        for (const fs::path& path : quarantinable()) {
            // 15 is the length of the value without its closing zero byte. The flags are 0, so the
            // call creates the attribute or replaces an existing one.
            ASSERT_EQ(::setxattr(path.c_str(), kQuarantine, "0083;1;Browser;", 15, 0), 0) << path;
        }
    }
    // Every file and folder of the bundle (links carry no user attributes on Linux).
    std::vector<fs::path> quarantinable() const {
        // The iterator yields what is inside the folder but not the folder itself, so the bundle
        // is put in by hand. It does not descend through links, so what lies behind
        // Contents/Current is listed once, under its real path.
        std::vector<fs::path> paths{bundle};
        for (const auto& entry : fs::recursive_directory_iterator(bundle)) {
            if (!entry.is_symlink()) paths.push_back(entry.path());
        }
        return paths;
    }
    std::size_t quarantined() const {
        std::size_t count = 0;
        // With no buffer and size 0, getxattr returns the length of the value, or -1 when it
        // cannot read the attribute. Comparing with 0 therefore counts an empty value as present.
        for (const fs::path& path : quarantinable()) count += ::getxattr(path.c_str(), kQuarantine, nullptr, 0) >= 0;
        return count;
    }
    AcceptedTrustDecision decisionFor(const std::string& digest) const {
        // The decision is tied to the bundle identifier, the path and the digest passed in. The
        // random id gives each call its own decision and so its own file in the store.
        auto decision = AcceptedTrustDecision::applicationUpdate(Uuid::random(), 1.8e9, AcceptedTrustDecisionScope::applicationUpdate,
                                                                 "com.example.foo", bundle, digest, "sparkle", std::nullopt,
                                                                 std::nullopt);
        EXPECT_TRUE(decision.has_value());
        return *decision;
    }
    // Computed from the bundle as it is at the call, so a decision made before a change keeps the
    // older digest.
    std::string digest() const { return *artifactContentSHA256(bundle); }
    AcceptedTrustDecisionError::Kind decisionError(const std::expected<AcceptedTrustDecisionReceipt, AppBundleInstallerError>& r) {
        // Call it on a failed result only. std::get throws when the error is of another kind,
        // which ends the test as a failure.
        return std::get<AcceptedTrustDecisionError>(r.error()).kind;
    }
};

TEST_F(QuarantineRemovalTest, TheMatchingDecisionIsStoredFirstAndThenTheWholeTreeIsCleared) {
    // Makes sure that the whole tree carries the attribute first; without this, the zero further
    // down could be reached with nothing removed.
    ASSERT_EQ(quarantined(), quarantinable().size());
    const AcceptedTrustDecision decision = decisionFor(digest());
    TransactionalAppBundleInstaller installer(dependencies());
    const auto receipt = installer.removeAcceptedQuarantine(bundle, decision, store);
    ASSERT_TRUE(receipt.has_value()) << describe(receipt.error());
    EXPECT_EQ(quarantined(), 0u);
    EXPECT_EQ(receipt->decisionID, decision.id);
    EXPECT_EQ(receipt->persistedURL, store.fileURL(decision.id));
    EXPECT_TRUE(fs::is_regular_file(receipt->persistedURL));
    EXPECT_TRUE(requests().empty());  // the user's own rights were enough
}

TEST_F(QuarantineRemovalTest, AChangedBundleKeepsItsQuarantineAndNothingIsWritten) {
    // Made before the bundle is touched and used for both attempts below, so each attempt compares
    // the accepted content with a different change.
    const AcceptedTrustDecision decision = decisionFor(digest());
    TransactionalAppBundleInstaller installer(dependencies());
    // One byte more in one file; then a link pointing elsewhere.
    dir.write((bundle / "Contents/Resources/en.lproj/Main.strings").lexically_relative(dir.path()), "hello!");
    ::setxattr((bundle / "Contents/Resources/en.lproj/Main.strings").c_str(), kQuarantine, "q", 1, 0);
    // The file now holds "hello!", six bytes instead of five. Its attribute was set again after
    // the write, so the count at the end of the test does not depend on what writing does to
    // attributes.
    auto refused = installer.removeAcceptedQuarantine(bundle, decision, store);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(decisionError(refused), AcceptedTrustDecisionError::Kind::artifactChangedAfterAcceptance);
    EXPECT_EQ(describe(refused.error()), AcceptedTrustDecisionError{AcceptedTrustDecisionError::Kind::artifactChangedAfterAcceptance}.description());

    // The text goes back to the accepted "hello", which leaves the link as the one difference in
    // the second attempt.
    dir.write((bundle / "Contents/Resources/en.lproj/Main.strings").lexically_relative(dir.path()), "hello");
    ::setxattr((bundle / "Contents/Resources/en.lproj/Main.strings").c_str(), kQuarantine, "q", 1, 0);
    fs::remove(bundle / "Contents/Current");
    // The link pointed to Resources before. No file content differs now, so the refusal shows that
    // the digest covers where a link leads.
    fs::create_symlink("MacOS", bundle / "Contents/Current");
    refused = installer.removeAcceptedQuarantine(bundle, decision, store);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(decisionError(refused), AcceptedTrustDecisionError::Kind::artifactChangedAfterAcceptance);

    EXPECT_EQ(quarantined(), quarantinable().size());
    // The store's folder does not even exist, so both refusals came before anything was written.
    EXPECT_FALSE(fs::exists(store.rootDirectory()));
    EXPECT_TRUE(requests().empty());
}

TEST_F(QuarantineRemovalTest, AStoreThatCannotWriteStopsBeforeXattr) {
    const DurableAcceptedTrustDecisionStore unavailable{std::string(DurableAcceptedTrustDecisionStore::unavailableRoot)};
    TransactionalAppBundleInstaller installer(dependencies());
    // The decision matches the bundle, so the refusal can come only from the store. The full count
    // afterwards shows that nothing was cleared without a stored decision.
    const auto refused = installer.removeAcceptedQuarantine(bundle, decisionFor(digest()), unavailable);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(decisionError(refused), AcceptedTrustDecisionError::Kind::applicationSupportUnavailable);
    EXPECT_EQ(quarantined(), quarantinable().size());
}

TEST_F(QuarantineRemovalTest, WhenXattrFailsTheHelperIsAskedOnceAndItsAnswerDecides) {
    auto d = dependencies();
    d.tools.xattr = dir / "no-xattr";  // cannot be started: an unsuccessful run
    TransactionalAppBundleInstaller installer(d);
    // The request names just the bundle. Removing quarantine has no second path, unlike a move.
    const PrivilegedApplicationBundleRequest expected(PrivilegedApplicationBundleMutation::removeAcceptedQuarantine, bundle);

    const AcceptedTrustDecision first = decisionFor(digest());
    // The fixture's helper answers with success here, and that answer is taken as the result
    // although xattr did not run. The later calls ask the helper again, which needs the attribute
    // still in the tree.
    ASSERT_TRUE(installer.removeAcceptedQuarantine(bundle, first, store).has_value());
    ASSERT_EQ(requests(), std::vector<PrivilegedApplicationBundleRequest>{expected});
    EXPECT_FALSE(requests()[0].relatedPath.has_value());

    helperAnswer = [](const PrivilegedApplicationBundleRequest&) -> std::expected<void, std::variant<WardkeepClientError, JsonError>> {
        // The helper was reached and refused, which becomes quarantineMutationFailed. A failed
        // connection, further down, becomes the repair error instead, so the two cases must stay
        // apart.
        return std::unexpected(WardkeepClientError::commandFailed(78, "Application bundle mutation rejected"));
    };
    const AcceptedTrustDecision second = decisionFor(digest());
    auto failed = installer.removeAcceptedQuarantine(bundle, second, store);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(decisionError(failed), AcceptedTrustDecisionError::Kind::quarantineMutationFailed);
    EXPECT_TRUE(fs::exists(store.fileURL(second.id)));  // a stored decision stays

    helperAnswer = [](const PrivilegedApplicationBundleRequest&) -> std::expected<void, std::variant<WardkeepClientError, JsonError>> {
        return std::unexpected(WardkeepClientError::connectionFailed("Could not create remote proxy"));
    };
    failed = installer.removeAcceptedQuarantine(bundle, decisionFor(digest()), store);
    ASSERT_FALSE(failed.has_value());
    // This error is another alternative of the variant, so decisionError would throw on it.
    EXPECT_EQ(std::get<WardkeepRepairRequiredError>(failed.error()), WardkeepRepairRequiredError{false});
    // Three calls and three requests: a refusal or a failed connection is not tried again.
    EXPECT_EQ(requests().size(), 3u);
}

// xattr (and after it the helper) is asked only when something in the tree carries the
// attribute; the decision is stored either way.
TEST_F(QuarantineRemovalTest, ATreeWithoutTheAttributeIsLeftAsItIsWithTheDecisionStored) {
    struct Case {
        const char* name;
        std::vector<fs::path> carrying;  // the only entries left with the attribute
        std::size_t helperRequests;
    };
    // The last column is what each row adds, so the running totals are 0, 1 and 2.
    const Case cases[] = {
        {"nothing carries it", {}, 0},
        {"one nested file carries it", {bundle / "Contents/Resources/en.lproj/Main.strings"}, 1},
        {"only the bundle folder carries it", {bundle}, 1},
    };
    auto d = dependencies();
    d.tools.xattr = dir / "no-xattr";  // a run ends with the helper, which shows that one was made
    TransactionalAppBundleInstaller installer(d);
    // A running total, because requests() keeps the entries of the rows before.
    std::size_t asked = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each row from a bare tree, taking off what SetUp or the row before left. The
        // result is ignored because removal fails on an entry that has no such attribute.
        for (const fs::path& path : quarantinable()) ::removexattr(path.c_str(), kQuarantine);
        for (const fs::path& path : c.carrying) ASSERT_EQ(::setxattr(path.c_str(), kQuarantine, "q", 1, 0), 0);
        // A new decision for each row, so the file looked for below cannot be one stored by an
        // earlier row.
        const AcceptedTrustDecision decision = decisionFor(digest());
        const auto receipt = installer.removeAcceptedQuarantine(bundle, decision, store);
        ASSERT_TRUE(receipt.has_value()) << describe(receipt.error());
        EXPECT_TRUE(fs::is_regular_file(store.fileURL(decision.id)));
        asked += c.helperRequests;
        EXPECT_EQ(requests().size(), asked);
    }
}

TEST_F(QuarantineRemovalTest, ACancelledXattrRunStillEndsWithTheHelper) {
    TransactionalAppBundleInstaller installer(dependencies());
    std::stop_source stop;
    // Requested before the call, so the run of xattr is stopped from the start. The tool's path is
    // left as the fixture gives it, so the request to the helper comes from the stop and not from
    // a missing program. The stop is not reported as an error: the helper's success still yields a
    // receipt.
    stop.request_stop();
    const auto receipt = installer.removeAcceptedQuarantine(bundle, decisionFor(digest()), store, stop.get_token());
    ASSERT_TRUE(receipt.has_value()) << describe(receipt.error());
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_EQ(requests()[0].mutation, PrivilegedApplicationBundleMutation::removeAcceptedQuarantine);
}

}  // namespace
}  // namespace tandrel
