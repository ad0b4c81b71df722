// Accepted trust decisions: the validating constructors, the sealed file the store writes once,
// the read-back that refuses a file that is not ours alone, and the check a caller makes before
// it changes quarantine.
#include "recovery/AcceptedTrustDecision.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/Crypto.h"
#include "base/Text.h"
#include "model/InstalledAppFingerprint.h"
#include "platform/ArtifactContentDigest.h"
#include "recovery/DurableAcceptedTrustDecisionStore.h"
#include "support/FileModes.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

using Kind = AcceptedTrustDecisionError::Kind;
using Scope = AcceptedTrustDecisionScope;

// 64 characters, the length of a SHA-256 in hexadecimal. Using a letter rather than a digit lets
// the upper-case test really change the text.
const std::string kDigest(64, 'a');

// By default both optional fields are filled and the source contains slashes, so the file tests
// meet all ten keys and the slash escaping. The time has a fraction to show that it is not rounded
// to whole seconds. `EXPECT_TRUE` is used because a fatal assertion cannot stand in a function
// that returns a value.
AcceptedTrustDecision makeDecision(const std::filesystem::path& target, std::optional<std::string> fingerprint = "f00d",
                                   std::optional<std::string> release = "2.0 (200)",
                                   std::string_view source = "https://example.com/feeds/app.xml") {
    auto decision = AcceptedTrustDecision::applicationUpdate(Uuid::random(), 1.7e9 + 0.123456, Scope::applicationUpdate,
                                                             "com.example.App", target, kDigest, source,
                                                             std::move(fingerprint), std::move(release));
    EXPECT_TRUE(decision.has_value());
    return *decision;
}

// The text of the "decision" object inside an envelope file (the file is compact with sorted
// keys, so it is everything between the first key and the seal's key).
std::string decisionText(const std::string& file) {
    // Both markers depend on the exact compact layout; a space or another key order in the file
    // makes these checks fail instead of giving a wrong slice.
    const std::string open = R"({"decision":)";
    const std::string close = R"(,"decisionSHA256":")";
    EXPECT_TRUE(file.starts_with(open)) << file;
    // Searching from the end finds the seal's own key, even if the same characters should occur
    // earlier in the decision.
    const auto end = file.rfind(close);
    EXPECT_NE(end, std::string::npos) << file;
    return file.substr(open.size(), end - open.size());
}

TEST(AcceptedTrustDecision, ConstructorTrimsLowerCasesAndRefusesWhatCannotBeBound) {
    test::TempDir dir;
    // Climbs from `Info.plist` over `Contents` to the bundle folder `Example.app`. The bundle has
    // to exist so that the link made next leads to something that can be resolved.
    const auto target = dir.write("Applications/Example.app/Contents/Info.plist", "x").parent_path().parent_path();
    std::filesystem::create_directory_symlink(dir / "Applications", dir / "Linked");

    // Each text argument carries a flaw that can be repaired: surrounding blanks, an upper-case
    // digest, a path through a link with a `.` in it. The two optional fields hold nothing but
    // blanks and must end up absent, not as empty strings.
    auto made = AcceptedTrustDecision::applicationUpdate(Uuid::random(), 1.7e9, Scope::selfUpdate, "  com.example.App\n",
                                                         dir / "Linked/./Example.app", "\t" + toUpper(kDigest) + " \n",
                                                         " sparkle ", std::string(" \n "), std::string("  "));
    ASSERT_TRUE(made);
    EXPECT_EQ(made->schemaVersion, 1);
    EXPECT_EQ(made->scope, Scope::selfUpdate);
    EXPECT_EQ(made->bundleIdentifier, "com.example.App");
    EXPECT_EQ(made->sourceIdentifier, "sparkle");
    EXPECT_EQ(made->artifactContentSHA256, kDigest);
    EXPECT_EQ(made->candidateFingerprint, std::nullopt);
    EXPECT_EQ(made->releaseIdentifier, std::nullopt);
    // The target is bound by its resolved path: through the link it is the same target.
    EXPECT_EQ(made->targetPathDigest, lengthPrefixedSHA256Hex({target.string()}));

    struct Case {
        std::string bundle, digest, source;
    };
    // These flaws cannot be repaired: nothing left after trimming, one digit too few or too many,
    // a `g` that is not hexadecimal. The last digest starts with 64 valid characters and goes on
    // after a line feed, so checking only the first line would let it through.
    const Case refused[] = {
        {" \n", kDigest, "sparkle"},
        {"com.example.App", kDigest, " "},
        {"com.example.App", std::string(63, 'a'), "sparkle"},
        {"com.example.App", std::string(65, 'a'), "sparkle"},
        {"com.example.App", std::string(63, 'a') + "g", "sparkle"},
        {"com.example.App", kDigest + "\nextra", "sparkle"},
    };
    for (const Case& c : refused) {
        auto decision = AcceptedTrustDecision::applicationUpdate(Uuid::random(), 1.7e9, Scope::applicationUpdate, c.bundle,
                                                                 target, c.digest, c.source, std::nullopt, std::nullopt);
        ASSERT_FALSE(decision) << c.bundle << "|" << c.digest << "|" << c.source;
        EXPECT_EQ(decision.error().kind, Kind::invalidDecision);
        EXPECT_EQ(decision.error().description(),
                  "Tandrel could not create a valid trust decision for this artifact. Its download mark was not changed.");
    }
}

TEST(AcceptedTrustDecision, FactoriesDigestTheArtifactFirstAndFixTheirFields) {
    test::TempDir dir;
    const auto helper = dir.write("Tandrel.app/Contents/Library/LaunchServices/Wardkeep", "helper bytes");
    // Computed separately here, so the factory has to arrive at the same digest from the bytes on
    // disk.
    const auto digest = artifactContentSHA256(helper);
    ASSERT_TRUE(digest);

    // This factory takes one path for two roles: the helper is both the artifact that is digested
    // and the target that is bound.
    auto repair = AcceptedTrustDecision::wardkeepRepair(helper, std::string("3.1"));
    ASSERT_TRUE(repair);
    EXPECT_EQ(repair->scope, Scope::wardkeepRepair);
    EXPECT_EQ(repair->bundleIdentifier, "com.tandrel.pro.Wardkeep");
    EXPECT_EQ(repair->sourceIdentifier, "embeddedWardkeep");
    EXPECT_EQ(repair->artifactContentSHA256, *digest);
    EXPECT_EQ(repair->targetPathDigest, lengthPrefixedSHA256Hex({helper.string()}));
    EXPECT_EQ(repair->releaseIdentifier, "3.1");
    EXPECT_EQ(repair->candidateFingerprint, std::nullopt);

    // Here artifact and target are separate arguments. The helper file stands in for the
    // downloaded artifact, and the target digest must come from `Tandrel.app` alone.
    auto self = AcceptedTrustDecision::selfUpdate(std::string("4.0"), helper, dir / "Tandrel.app");
    ASSERT_TRUE(self);
    EXPECT_EQ(self->scope, Scope::selfUpdate);
    EXPECT_EQ(self->bundleIdentifier, "com.tandrel.pro");
    EXPECT_EQ(self->sourceIdentifier, "selfUpdate");
    EXPECT_EQ(self->targetPathDigest, lengthPrefixedSHA256Hex({(dir / "Tandrel.app").string()}));
    EXPECT_NE(self->id, repair->id);

    // An artifact that cannot be read has no digest, so no decision may come out, whatever the
    // other arguments are.
    EXPECT_EQ(AcceptedTrustDecision::wardkeepRepair(dir / "missing", std::nullopt).error().kind, Kind::invalidDecision);
    EXPECT_EQ(AcceptedTrustDecision::selfUpdate(std::nullopt, dir / "missing", dir / "Tandrel.app").error().kind,
              Kind::invalidDecision);
}

TEST(DurableAcceptedTrustDecisionStore, PersistWritesOneSealedPrivateFileOnceAndReadsItBack) {
    test::TempDir dir;
    const auto root = dir / "Support/AcceptedTrustDecisions/v1";
    // The mode of a newly created folder depends on the umask, so it is set explicitly below to
    // start from a known open state.
    std::filesystem::create_directories(root);
    ::chmod(root.c_str(), 0755);  // an existing folder open to others is narrowed
    DurableAcceptedTrustDecisionStore store(root);

    const AcceptedTrustDecision decision = makeDecision(dir / "Example.app");
    auto receipt = store.persist(decision);
    ASSERT_TRUE(receipt) << receipt.error().description();
    // The expected name is built by hand instead of asking `fileURL`, so a change to the naming
    // scheme shows up here.
    const std::filesystem::path file = root / (toLower(decision.id.text()) + ".json");
    EXPECT_EQ(receipt->decisionID, decision.id);
    EXPECT_EQ(receipt->persistedURL, file);
    EXPECT_EQ(test::modeOf(root), 0700u);
    EXPECT_EQ(test::modeOf(file), 0600u);
    EXPECT_EQ(test::folderEntries(root), std::vector<std::string>{file.filename().string()});  // no temporary left

    // Compact, sorted, slashes escaped, no trailing newline; the seal is the SHA-256 of the
    // decision's own bytes; the id is upper case inside, lower case in the name.
    const std::string text = test::readFile(file);
    // The store reads back and seals exact bytes, so the layout is part of the format. The
    // searches look for the blanks that a spaced JSON writer would put after a colon or a comma.
    EXPECT_FALSE(text.ends_with("\n"));
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(text.find("\": "), std::string::npos);
    EXPECT_EQ(text.find("\", "), std::string::npos);
    // The raw string keeps its backslashes, so this looks for `\/` as it stands in the file.
    EXPECT_NE(text.find(R"("sourceIdentifier":"https:\/\/example.com\/feeds\/app.xml")"), std::string::npos) << text;
    EXPECT_NE(text.find("\"id\":\"" + decision.id.text() + "\""), std::string::npos);
    // The hash is taken over the slice cut from the file. Parsing and writing the object again
    // with the JSON library would lose the escaped slashes and give another hash.
    EXPECT_EQ(receipt->decisionSHA256, sha256Hex(decisionText(text)));
    EXPECT_TRUE(text.ends_with(R"(,"decisionSHA256":")" + receipt->decisionSHA256 + "\"}"));
    const auto json = nlohmann::json::parse(text);
    // The parsed object iterates in sorted order by itself, so this comparison proves which keys
    // exist. Their order in the file is not shown here.
    std::vector<std::string> keys;
    for (const auto& [key, value] : json["decision"].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"acceptedAt", "artifactContentSHA256", "bundleIdentifier",
                                              "candidateFingerprint", "id", "releaseIdentifier", "schemaVersion",
                                              "scope", "sourceIdentifier", "targetPathDigest"}));
    EXPECT_EQ(json["decision"]["scope"], "applicationUpdate");
    // The stored time lies 978307200 seconds below the one passed in: 1700000000.123456 becomes
    // 721692800.123456. Anyone reading the file has to add the offset back.
    EXPECT_DOUBLE_EQ(json["decision"]["acceptedAt"].get<double>(), 1.7e9 + 0.123456 - 978307200.0);

    // Without the two optional fields the decision has eight keys.
    const AcceptedTrustDecision bare = makeDecision(dir / "Example.app", std::nullopt, std::nullopt);
    ASSERT_TRUE(store.persist(bare));
    // Ten keys less the two optional ones. An absent field must be left out, because a null would
    // still count as a key.
    EXPECT_EQ(nlohmann::json::parse(test::readFile(store.fileURL(bare.id)))["decision"].size(), 8u);

    // A decision is written once: the second persist fails and the first file is unchanged.
    auto again = store.persist(decision);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, Kind::persistenceFailed);
    // Comparing the full text shows that the refused second attempt did not rewrite the file
    // before failing.
    EXPECT_EQ(test::readFile(file), text);
    // One file for each of the two decisions; a temporary left behind by the refused attempt would
    // make three.
    EXPECT_EQ(test::folderEntries(root).size(), 2u);
}

TEST(DurableAcceptedTrustDecisionStore, RefusesWithoutItsFolderOrWhenTheFolderIsNotOurs) {
    test::TempDir dir;
    // With no base folder the default becomes `/dev/null`, which can never hold files. The store
    // can still be constructed, and the problem surfaces at `persist` with an error kind of its
    // own.
    DurableAcceptedTrustDecisionStore unavailable(DurableAcceptedTrustDecisionStore::defaultRootDirectory({}));
    EXPECT_EQ(unavailable.rootDirectory(), "/dev/null");
    auto refused = unavailable.persist(makeDecision(dir / "Example.app"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Kind::applicationSupportUnavailable);
    EXPECT_EQ(refused.error().description(),
              "Tandrel could not locate its protected trust-decision storage. Its download mark was not changed.");
    EXPECT_EQ(DurableAcceptedTrustDecisionStore::defaultRootDirectory(dir / "Tandrel"),
              dir / "Tandrel/AcceptedTrustDecisions/v1");

    // A folder planted as a link to somewhere else is not used.
    std::filesystem::create_directories(dir / "elsewhere");
    // The link has the name the store expects and leads to a folder that could be written, so only
    // a check of the link itself can refuse it.
    std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "v1");
    DurableAcceptedTrustDecisionStore linked(dir / "v1");
    EXPECT_EQ(linked.persist(makeDecision(dir / "Example.app")).error().kind, Kind::persistenceFailed);
    // An error alone would not be enough: nothing may have been written through the link before
    // the refusal.
    EXPECT_TRUE(std::filesystem::is_empty(dir / "elsewhere"));
}

// What lands under the final name is read back as a durable record: a file that is not ours
// alone, not a regular file, too large or not the decision written gives no receipt.
TEST(DurableAcceptedTrustDecisionStore, ReadBackRefusesAFileThatIsNotOursAloneOrNotTheDecision) {
    test::TempDir dir;
    // Giving a file to another user takes root, so that case can run only when the tests do.
    const bool root = ::geteuid() == 0;
    // The store gets `tamper` as a hook and calls it with the final path once the file is in
    // place, before reading it back.
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&)> tamper;
    };
    const std::filesystem::path copy = dir / "copy.json";
    const std::vector<Case> cases = {
        {"group-writable", [](const auto& file) { ::chmod(file.c_str(), 0620); }},
        {"readable by others", [](const auto& file) { ::chmod(file.c_str(), 0604); }},
        {"owned by another user", [root](const auto& file) {
             if (root) {
                 // Any user other than the one running the test would do; the content and the
                 // permission bits are not what this case is about.
                 ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
             }
         }},
        {"a symbolic link to a copy", [copy](const auto& file) {
             // The copy holds the same bytes, so the seal would still match. Only the fact that
             // the final name is now a link can lead to the refusal.
             std::filesystem::copy_file(file, copy, std::filesystem::copy_options::overwrite_existing);
             std::filesystem::remove(file);
             std::filesystem::create_symlink(copy, file);
         }},
        {"over the size cap", [](const auto& file) {
             // Blanks after a JSON value are legal, so the padded file would still parse with the
             // decision intact. Its size, grown by 1 MiB, is what must be noticed.
             std::FILE* out = std::fopen(file.c_str(), "a");
             const std::string padding(1024 * 1024, ' ');
             std::fwrite(padding.data(), 1, padding.size(), out);
             std::fclose(out);
         }},
        {"another seal", [](const auto& file) {
             std::string text = test::readFile(file);
             // The file ends in the last digit of the seal, a quote and a brace, so that digit is
             // at size - 3. Swapping it for another digit keeps the seal well formed but wrong.
             text[text.size() - 3] = text[text.size() - 3] == '0' ? '1' : '0';
             std::FILE* out = std::fopen(file.c_str(), "w");
             std::fwrite(text.data(), 1, text.size(), out);
             std::fclose(out);
         }},
    };
    for (const Case& c : cases) {
        if (c.name == "owned by another user" && !root) continue;  // only root can give a file away
        // The pointer difference gives the index of the case, such as `store-2` for the third.
        // This needs `c` to be a reference into `cases`; a copy would have an unrelated address.
        const auto folder = dir / ("store-" + std::to_string(&c - cases.data()));
        DurableAcceptedTrustDecisionStore store(folder, c.tamper);
        const AcceptedTrustDecision decision = makeDecision(dir / "Example.app");
        auto receipt = store.persist(decision);
        ASSERT_FALSE(receipt) << c.name;
        // All cases end in this one kind, which tells a caller that a file was written but cannot
        // be relied on, unlike `persistenceFailed`.
        EXPECT_EQ(receipt.error().kind, Kind::persistenceVerificationFailed) << c.name;
        EXPECT_EQ(receipt.error().description(),
                  "Tandrel could not verify the saved trust decision. Its download mark was not changed.");
        // The file that was moved into place stays for inspection.
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(store.fileURL(decision.id)))) << c.name;
    }
}

TEST(AcceptedTrustDecision, AQuarantineChangeNeedsThisDecisionsReceiptTargetScopeAndBytes) {
    test::TempDir dir;
    const auto artifact = dir.write("Staged/Example.app/Contents/MacOS/Example", "new code");
    // Three steps up from the executable: `MacOS`, `Contents`, then the bundle that is digested as
    // a whole.
    const auto bundle = artifact.parent_path().parent_path().parent_path();
    // The staged bundle and its destination differ on purpose. The digest covers the first and the
    // decision is bound to the second, which is never created in this test.
    const auto target = dir / "Applications/Example.app";
    const auto digest = artifactContentSHA256(bundle);
    ASSERT_TRUE(digest);
    auto decision = AcceptedTrustDecision::applicationUpdate(Uuid::random(), 1.7e9, Scope::applicationUpdate,
                                                             "com.example.App", target, *digest, "sparkle",
                                                             std::nullopt, std::nullopt);
    ASSERT_TRUE(decision);
    DurableAcceptedTrustDecisionStore store(dir / "Decisions");
    auto receipt = store.persist(*decision);
    ASSERT_TRUE(receipt) << receipt.error().description();
    // The matching set must pass first. Each refusal below then changes one input, so its error
    // can be traced to that input.
    ASSERT_TRUE(verifyAcceptedArtifact(*decision, *receipt, Scope::applicationUpdate, bundle, target));

    // Everything but the id is equal, so the receipt has to be tied to one particular decision and
    // not just to equal content.
    AcceptedTrustDecision other = *decision;
    other.id = Uuid::random();
    AcceptedTrustDecisionReceipt forgedSeal = *receipt;
    // Picking between `0` and `1` by the present value makes sure that the digit really changes.
    forgedSeal.decisionSHA256[0] = forgedSeal.decisionSHA256[0] == '0' ? '1' : '0';
    EXPECT_EQ(verifyAcceptedArtifact(other, *receipt, Scope::applicationUpdate, bundle, target).error().kind,
              Kind::persistenceVerificationFailed);
    EXPECT_EQ(verifyAcceptedArtifact(*decision, forgedSeal, Scope::applicationUpdate, bundle, target).error().kind,
              Kind::persistenceVerificationFailed);
    // A decision accepted for one purpose must not serve another, even with a valid receipt and
    // the same bytes.
    EXPECT_EQ(verifyAcceptedArtifact(*decision, *receipt, Scope::selfUpdate, bundle, target).error().kind,
              Kind::invalidDecision);
    EXPECT_EQ(verifyAcceptedArtifact(*decision, *receipt, Scope::applicationUpdate, bundle,
                                     dir / "Applications/Other.app")
                  .error()
                  .kind,
              Kind::invalidDecision);

    // One byte of the accepted bundle changes, or it is gone: quarantine must stay.
    dir.write("Staged/Example.app/Contents/MacOS/Example", "new codE");
    // The new text is as long as the old one, so a comparison of file sizes would miss the change;
    // the content has to be digested again at this point.
    const auto changed = verifyAcceptedArtifact(*decision, *receipt, Scope::applicationUpdate, bundle, target);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().kind, Kind::artifactChangedAfterAcceptance);
    EXPECT_EQ(changed.error().description(),
              "The accepted artifact changed before its download mark could be cleared. Its download mark was not changed.");
    std::filesystem::remove_all(bundle);
    // A missing bundle counts as changed rather than as an invalid decision, since the decision
    // itself was sound when it was made.
    EXPECT_EQ(verifyAcceptedArtifact(*decision, *receipt, Scope::applicationUpdate, bundle, target).error().kind,
              Kind::artifactChangedAfterAcceptance);
}

}  // namespace
}  // namespace tandrel
