/*
 * Exercises the checks that decide whether an installed bundle, and the receipt of the source that
 * delivered it, match the update plan. Most cases start from evidence or a receipt that fits a
 * plan, alter one thing and compare the exact refusal, which makes the order of the rules part of
 * the contract. Evidence goes through validateInstalledEvidence with a record built around the
 * plan, while source receipts go through validateSourceTransaction. The closing tests pin version
 * matching, equality between records and the exact reading of names.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/Text.h"
#include "operations/TransactionFixtures.h"
#include "operations/UpdateTransactionCoordinator.h"
#include "support/ModelFixtures.h"

namespace tandrel {
namespace {

using S = UpdateOperationState;
using Kind = UpdateTransactionCoordinatorError::Kind;
using Error = UpdateTransactionCoordinatorError;
using Method = InstalledStateVerificationMethod;
using Record = UpdateTransactionCoordinator::Record;

// One random identifier, made on first use and kept for the whole run, so that evidence, receipts
// and source transactions built in different places agree. It changes from run to run, so no test
// may compare it with a literal.
const Uuid& operation() {
    static const Uuid id = Uuid::random();
    return id;
}

// The record starts with no source transaction, result or rollback, so a test that needs one adds
// it afterwards. Designated initialisers must follow the declaration order of Record's fields, or
// this stops compiling.
Record recordOf(SourceExecutionPlan plan, S state = S::postVerifying) {
    return Record{.plan = std::move(plan),
                  .machine = UpdateOperationStateMachine{state},
                  .progress = 0,
                  .sourceTransaction = std::nullopt,
                  .terminalResult = std::nullopt,
                  .pendingRollback = std::nullopt,
                  .createdAt = 100,
                  .updatedAt = 100};
}

// Forwards its arguments unchanged. A plan that names a registered package profile needs options
// whose registry holds that profile.
std::expected<void, Error> validate(const InstalledStateEvidence& evidence, const Record& record,
                                    const UpdateTransactionCoordinator::Options& options = {}) {
    return UpdateTransactionCoordinator::validateInstalledEvidence(evidence, record, options);
}

// Builds a receipt that agrees with the given evidence by copying its operation, candidate and
// both fingerprints. These are copies, so a test that later edits the evidence's after-fingerprint
// must copy it here again, or the two disagree.
PackageInstallationReceipt packageReceipt(const InstalledStateEvidence& evidence) {
    PackageInstallationReceipt receipt;
    receipt.operationID = evidence.operationID;
    receipt.candidateFingerprint = evidence.candidateFingerprint;
    receipt.artifactIdentifier = "editor-2.0.zip";
    receipt.profileIdentifier = "vendor.editor.v1";
    receipt.artifactSHA256 = std::string(64, 'c');
    receipt.installerTeamIdentifier = "ABCDE12345";
    receipt.packageIdentifiers = {"com.example.editor.pkg"};
    receipt.observedReceiptIdentifiers = {"com.example.editor.pkg"};
    receipt.beforeFingerprint = evidence.beforeFingerprint;
    receipt.afterFingerprint = evidence.afterFingerprint;
    // Authentication comes before verification, and both come before the evidence's own
    // verification time; moving verifiedAt to 1001 is already too late and is refused.
    receipt.authenticatedAt = 900;
    receipt.verifiedAt = 950;
    return receipt;
}

// One rule broken at a time, in the order of the rules; each case reports its own refusal.
TEST(EvidenceValidationTest, EachRuleReportsItsOwnRefusal) {
    const ArtifactExecutionPlan artifact = test::artifactPlan();
    // The evidence is built from plan first and then passed to change. Rows whose fault lies in
    // the plan itself therefore leave change empty.
    struct Row {
        const char* name;
        SourceExecutionPlan plan;
        std::function<void(InstalledStateEvidence&)> change;
        std::optional<Error> expected;  // none: accepted
    };
    // The number in a name is the rule expected to refuse. Since the first broken rule wins, a row
    // must keep all the earlier rules satisfied, which is why some rows change several fields
    // together.
    const std::vector<Row> rows = {
        {"valid artifact evidence", artifact, [](InstalledStateEvidence&) {}, std::nullopt},
        {"1 before-fingerprint differs only in its code-directory hash", artifact,
         [](InstalledStateEvidence& e) { e.beforeFingerprint.codeDirectoryHash = std::string(40, 'e'); },
         Error(Kind::installedFingerprintChangedBeforeExecution)},
        {"2 another path", artifact,
         [](InstalledStateEvidence& e) { e.afterFingerprint.canonicalPath = "/Applications/Other.app"; },
         Error(Kind::installedPathMismatch)},
        {"3 another bundle identifier without a migration", artifact,
         [](InstalledStateEvidence& e) { e.afterFingerprint.bundleIdentifier = "com.example.other"; },
         Error(Kind::installedBundleIdentifierMismatch)},
        {"3 a migration method the plan does not call for", artifact,
         [](InstalledStateEvidence& e) { e.verificationMethods.insert(Method::publisherMigration); },
         Error(Kind::installedBundleIdentifierMismatch)},
        {"4 a promotion method outside the unknown source", artifact,
         [](InstalledStateEvidence& e) { e.verificationMethods.insert(Method::unknownPromotion); },
         Error(Kind::incompleteInstalledStateEvidence)},
        {"5 a package method without a package", artifact,
         [](InstalledStateEvidence& e) { e.verificationMethods.insert(Method::verifiedPackage); },
         Error(Kind::packageInstallationReceiptMismatch)},
        {"6 the observed version is not the after-fingerprint's", artifact,
         [](InstalledStateEvidence& e) { e.observedVersion = NormalizedVersion::make("2.0.1"); },
         Error(Kind::installedObservationMismatch)},
        {"6 the observed build is not the after-fingerprint's", artifact,
         [](InstalledStateEvidence& e) { e.observedBuild = "201"; }, Error(Kind::installedObservationMismatch)},
        {"7 another version installed", artifact,
         [](InstalledStateEvidence& e) {
             // Fingerprint and observation move to 1.9 together. Changing one alone would break
             // rule 6 first and hide the version check.
             e.afterFingerprint.version = "1.9";
             e.observedVersion = NormalizedVersion::make("1.9");
         },
         Error(Kind::expectedVersionNotInstalled)},
        {"7 the expected build missing", artifact,
         [](InstalledStateEvidence& e) {
             // A blank build counts as no build, so it agrees with the missing observation and
             // passes rule 6. Rule 7 then finds that the build the plan expects is absent.
             e.afterFingerprint.build = "  ";
             e.observedBuild = std::nullopt;
         },
         Error(Kind::expectedBuildNotInstalled)},
        {"7 a user-action plan", test::userActionPlan(), [](InstalledStateEvidence&) {},
         Error(Kind::incompleteInstalledStateEvidence)},
        {"8 no on-disk method", artifact,
         [](InstalledStateEvidence& e) { e.verificationMethods.erase(Method::onDiskBundle); },
         Error(Kind::incompleteInstalledStateEvidence)},
        {"9 a revision flag that disagrees", artifact,
         [](InstalledStateEvidence& e) { e.sameVersionRevision = true; }, Error(Kind::revisionClassificationMismatch)},
        {"9 the transition method missing", artifact,
         [](InstalledStateEvidence& e) { e.verificationMethods.erase(Method::versionBuildTransition); },
         Error(Kind::incompleteInstalledStateEvidence)},
        {"10 same version and build, flag right, identical digests",
         [] {
             // The plan has to expect the old 1.0 build 100, because the evidence below reports
             // exactly that and rule 7 would otherwise refuse it. The lambda is called on the
             // spot, so the edited plan can sit inside the list.
             auto plan = test::artifactPlan();
             plan.expectedVersion = NormalizedVersion::make("1.0");
             plan.expectedBuild = "100";
             return SourceExecutionPlan(plan);
         }(),
         [](InstalledStateEvidence& e) {
             // Before and after become the same fingerprint, so nothing changed on disk. The
             // observation, the flag and the method set are all brought into line with a
             // same-version revision, which leaves rule 10 as the only one to object.
             e.afterFingerprint = e.beforeFingerprint;
             e.observedVersion = NormalizedVersion::make("1.0");
             e.observedBuild = "100";
             e.sameVersionRevision = true;
             e.verificationMethods = {Method::onDiskBundle, Method::bundleIdentifier, Method::sameVersionRevision};
         },
         Error(Kind::installedStateDidNotChange)},
        {"11 an App Store plan without its source transaction", test::appStorePlan(), [](InstalledStateEvidence&) {},
         Error(Kind::sourceTransactionRequired)},
        {"a pkgInstall plan without an authorisation",
         [] {
             // Only the strategy changes. With no authorisation on the plan, the evidence is
             // refused although it was left untouched.
             auto plan = test::artifactPlan();
             plan.installStrategy = InstallStrategy::pkgInstall;
             return SourceExecutionPlan(plan);
         }(),
         [](InstalledStateEvidence&) {}, Error(Kind::packageInstallationReceiptMismatch)},
        {"the first broken rule wins: rules 1 and 6 broken", artifact,
         [](InstalledStateEvidence& e) {
             // Rule 1 fails on the before-fingerprint, and rule 6 would fail because 3.0 is not
             // the after-fingerprint's version. Only the first is reported.
             e.beforeFingerprint.version = "0.9";
             e.observedVersion = NormalizedVersion::make("3.0");
         },
         Error(Kind::installedFingerprintChangedBeforeExecution)},
        {"the first broken rule wins: rules 3, 7 and 9 broken", artifact,
         [](InstalledStateEvidence& e) {
             // Version 1.9 is set in both places so that rule 6 still holds. The flag claims an
             // unchanged version although it went from 1.0 to 1.9, which would break rule 9 if
             // rule 3 had not refused first.
             e.afterFingerprint.bundleIdentifier = "com.example.other";
             e.afterFingerprint.version = "1.9";
             e.observedVersion = NormalizedVersion::make("1.9");
             e.sameVersionRevision = true;
         },
         Error(Kind::installedBundleIdentifierMismatch)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Built anew for each row, so one row's change cannot reach the next.
        auto evidence = test::installedEvidence(row.plan, operation());
        row.change(evidence);
        const auto result = validate(evidence, recordOf(row.plan));
        if (!row.expected) {
            // The streamed text is evaluated only when the check fails. That matters because
            // error() may not be called on a result that holds a value.
            EXPECT_TRUE(result.has_value()) << result.error().debugText();
        } else {
            // An ASSERT is needed here, since the next line reads error(). It leaves the whole
            // test, so the rows after a wrongly accepted one do not run.
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), *row.expected) << result.error().debugText();
        }
    }
}

TEST(EvidenceValidationTest, VerifiedPackagesAreBoundToTheirProfileAndReceipt) {
    // A package plan passes only when three parts agree: the install strategy, the authorisation
    // naming a profile, and a registry that holds a profile of that name for this source and
    // bundle identifier.
    auto plan = test::artifactPlan();
    plan.installStrategy = InstallStrategy::pkgInstall;
    plan.packageVerificationAuthorization = PackageVerificationAuthorization::registeredProfile("vendor.editor.v1");
    UpdateTransactionCoordinator::Options options;
    // The team and package identifiers repeat the literals in packageReceipt(); changing them in
    // one place means changing them in the other.
    options.packageProfiles = PackageVerificationRegistry::make({test::makePackageProfile(
        "vendor.editor.v1", {plan.identity.source}, plan.expectedBundleIdentifier, {"ABCDE12345"}, {"com.example.editor.pkg"},
        {"com.example.editor.pkg"})});

    // The order counts: the receipt copies its fingerprints from the evidence, so the evidence
    // must be complete first. The package method is then added, because a receipt without it is
    // refused, as a row below shows.
    auto valid = test::installedEvidence(plan, operation());
    valid.packageInstallationReceipt = packageReceipt(valid);
    valid.verificationMethods.insert(Method::verifiedPackage);
    struct Row {
        const char* name;
        std::function<void(InstalledStateEvidence&)> change;
        std::optional<Error> expected;
    };
    // The changes dereference the optional receipt directly, which holds because each one works on
    // a copy of valid, where the receipt is set.
    const std::vector<Row> rows = {
        {"valid", [](InstalledStateEvidence&) {}, std::nullopt},
        {"no package identifiers", [](InstalledStateEvidence& e) { e.packageInstallationReceipt->packageIdentifiers.clear(); },
         Error(Kind::packageInstallationReceiptMismatch)},
        {"a failed installer", [](InstalledStateEvidence& e) { e.packageInstallationReceipt->installerExitCode = 1; },
         Error(Kind::packageInstallationReceiptMismatch)},
        {"verified after the evidence", [](InstalledStateEvidence& e) { e.packageInstallationReceipt->verifiedAt = 1001; },
         Error(Kind::packageInstallationReceiptMismatch)},
        {"a signer the profile does not expect",
         [](InstalledStateEvidence& e) { e.packageInstallationReceipt->installerTeamIdentifier = "ZZZZZ99999"; },
         Error(Kind::packageInstallationReceiptMismatch)},
        {"without the package method", [](InstalledStateEvidence& e) { e.verificationMethods.erase(Method::verifiedPackage); },
         Error(Kind::packageInstallationReceiptMismatch)},
        {"moved elsewhere without a target path",
         [](InstalledStateEvidence& e) {
             // The receipt follows the move, so both fingerprints still agree and the refusal can
             // only concern the path.
             e.afterFingerprint.canonicalPath = "/Applications/Editor Pro.app";
             e.packageInstallationReceipt->afterFingerprint = e.afterFingerprint;
         },
         Error(Kind::installedPathMismatch)},
        {"moved where the package said",
         [](InstalledStateEvidence& e) {
             // The same move as above, now accepted because the receipt names the target. The
             // extra "./" shows that the paths are normalised before they are compared.
             e.afterFingerprint.canonicalPath = "/Applications/Editor Pro.app";
             e.packageInstallationReceipt->afterFingerprint = e.afterFingerprint;
             e.packageInstallationReceipt->targetApplicationInstallationPath = "/Applications/./Editor Pro.app";
         },
         std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A copy, so that valid stays intact for the next row.
        auto evidence = valid;
        row.change(evidence);
        const auto result = validate(evidence, recordOf(plan), options);
        if (!row.expected) {
            EXPECT_TRUE(result.has_value()) << result.error().debugText();
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), *row.expected) << result.error().debugText();
        }
    }
}

TEST(EvidenceValidationTest, SourceTransactionsAreCheckedAgainstTheirPlan) {
    using Op = HomebrewOperation;
    const Uuid session = *Uuid::parse("0A1B2C3D-0000-4000-8000-00000000ABCD");
    const std::string storeIdentifier = appStoreTransactionIdentifier(497, session);
    // The session is written in lower case although it was parsed with capitals. The comparison is
    // exact: the row that joins the upper-case text() by hand is refused.
    EXPECT_EQ(storeIdentifier, "appstore:497:0a1b2c3d-0000-4000-8000-00000000abcd");
    // The receipt and the identifier are separate inputs, so a row can pair a sound receipt with a
    // wrong identifier, or an identifier with a receipt from another source.
    struct Row {
        const char* name;
        SourceExecutionPlan plan;
        SourceTransactionReceipt receipt;
        std::string identifier;
        std::optional<Error> expected;
    };
    // Fixes the token to "editor" and by default reports 2.0 twice and not outdated, so a row
    // spells out only the part it tests. The row for another token builds its receipt by hand.
    const auto brew = [](std::vector<HomebrewTransactionStep> steps, HomebrewCaskReconciliation reconciliation = {
                                                                          "2.0", "2.0", false}) {
        return SourceTransactionReceipt(HomebrewTransactionReceipt{"editor", std::move(steps), std::move(reconciliation)});
    };
    // Each step pairs an operation with its exit code, and the last step decides: upgrade 1 then
    // reinstall 0 passes, while upgrade 0 then reinstall 1 fails. Nine steps are refused even
    // though all of them succeeded. A version newer than the planned one is accepted, an older one
    // is not.
    const std::vector<Row> rows = {
        {"App Store", test::appStorePlan(), AppStoreTransactionReceipt{497, session}, storeIdentifier, std::nullopt},
        {"App Store, the session in upper case", test::appStorePlan(), AppStoreTransactionReceipt{497, session},
         "appstore:497:" + session.text(), Error(Kind::sourceTransactionReceiptMismatch)},
        {"App Store, another product", test::appStorePlan(), AppStoreTransactionReceipt{498, session},
         appStoreTransactionIdentifier(498, session), Error(Kind::sourceTransactionReceiptMismatch)},
        {"App Store, a Homebrew receipt", test::appStorePlan(), brew({{Op::upgradeCask, 0}}), storeIdentifier,
         Error(Kind::sourceTransactionReceiptMismatch)},
        {"Homebrew, a failed attempt then a permitted reinstall", test::homebrewPlan(),
         brew({{Op::upgradeCask, 1}, {Op::reinstallCask, 0}}), "homebrew:editor:x", std::nullopt},
        {"Homebrew, another token", test::homebrewPlan(),
         HomebrewTransactionReceipt{"other", {{Op::upgradeCask, 0}}, {"2.0", "2.0", false}}, "homebrew:other:x",
         Error(Kind::homebrewTransactionTokenMismatch)},
        {"Homebrew, nine steps", test::homebrewPlan(), brew(std::vector<HomebrewTransactionStep>(9, {Op::upgradeCask, 0})),
         "homebrew:editor:x", Error(Kind::homebrewTransactionStepsInvalid)},
        {"Homebrew, a first step that is not the plan's", test::homebrewPlan(), brew({{Op::reinstallCask, 0}}),
         "homebrew:editor:x", Error(Kind::homebrewTransactionStepsInvalid)},
        {"Homebrew, an operation the plan does not permit", test::homebrewPlan(),
         brew({{Op::upgradeCask, 1}, {Op::installCask, 0}}), "homebrew:editor:x",
         Error::homebrewOperationNotPermitted(Op::installCask)},
        {"Homebrew, the last step failed", test::homebrewPlan(), brew({{Op::upgradeCask, 0}, {Op::reinstallCask, 1}}),
         "homebrew:editor:x", Error(Kind::homebrewTransactionFailed)},
        {"Homebrew, flagged outdated", test::homebrewPlan(), brew({{Op::upgradeCask, 0}}, {"2.0", "2.0", true}),
         "homebrew:editor:x", Error(Kind::sourceTransactionReceiptMismatch)},
        {"Homebrew, an older version", test::homebrewPlan(), brew({{Op::upgradeCask, 0}}, {"1.9", "1.9", false}),
         "homebrew:editor:x", Error(Kind::sourceTransactionReceiptMismatch)},
        {"Homebrew, a newer version with a revision", test::homebrewPlan(),
         brew({{Op::upgradeCask, 0}}, {"2.1,887 ", "2.1", false}), "homebrew:editor:x", std::nullopt},
        {"an artifact plan", test::artifactPlan(), brew({{Op::upgradeCask, 0}}), "homebrew:editor:x",
         Error(Kind::sourceTransactionReceiptMismatch)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The record is put in committing here, not in recordOf's default of post-verifying.
        const auto result = UpdateTransactionCoordinator::validateSourceTransaction(row.receipt, row.identifier,
                                                                                    recordOf(row.plan, S::committing));
        if (!row.expected) {
            EXPECT_TRUE(result.has_value()) << result.error().debugText();
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), *row.expected) << result.error().debugText();
        }
    }
}

TEST(EvidenceValidationTest, AConfirmingHomebrewReceiptStandsInForTheVersionAndChangeChecks) {
    // Not const, because the source transaction is added halfway through to compare the same
    // evidence with and without it.
    Record record = recordOf(test::homebrewPlan());
    auto evidence = test::installedEvidence(record.plan, operation());
    // Homebrew reinstalled the same bundle: nothing on disk tells the runs apart.
    evidence.afterFingerprint = evidence.beforeFingerprint;
    // These values describe the old bundle consistently, so the evidence does not contradict
    // itself; it only falls short of the version the plan expects.
    evidence.observedVersion = NormalizedVersion::make("1.0");
    evidence.observedBuild = "100";
    evidence.sameVersionRevision = true;
    evidence.verificationMethods = {Method::onDiskBundle, Method::bundleIdentifier, Method::sameVersionRevision,
                                    Method::sourceReconciliation};
    // With no source transaction on record the version rule refuses first, before the rule about
    // an unchanged bundle is reached.
    ASSERT_EQ(validate(evidence, record).error(), Error(Kind::expectedVersionNotInstalled));

    // The transaction carries the same operation identifier as the evidence, together with the
    // candidate's fingerprint, which ties the receipt to this update.
    record.sourceTransaction =
        SourceTransactionEvidence::homebrew(operation(), test::candidateFingerprint(), test::homebrewReceipt(), 150);
    EXPECT_TRUE(UpdateTransactionCoordinator::homebrewReconciliationConfirmsExpectedVersion(record));
    // The evidence is the same as before. The confirming receipt lifts both the version rule and
    // the rule that something must have changed on disk.
    EXPECT_TRUE(validate(evidence, record));

    // The receipt on the record is not enough by itself: the evidence must also list source
    // reconciliation among its methods, or it is refused as lacking its transaction.
    evidence.verificationMethods.erase(Method::sourceReconciliation);
    EXPECT_EQ(validate(evidence, record).error(), Error(Kind::sourceTransactionRequired));
}

TEST(EvidenceValidationTest, HomebrewVersionsMatchOnlyWhenTheyAgreeAndAreCurrent) {
    EXPECT_FALSE(homebrewVersionsMatch({"", "", false}));
    // Equal versions do not match while the cask is still flagged outdated.
    EXPECT_FALSE(homebrewVersionsMatch({"2.0", "2.0", true}));
    // The part from the comma on is ignored, so 2.0,1 and 2.0,2 both compare as 2.0. The next line
    // does the same with a trailing space.
    EXPECT_TRUE(homebrewVersionsMatch({"2.0,1", "2.0,2", false}));
    EXPECT_TRUE(homebrewVersionsMatch({"1.4.2,887 ", "1.4.2", false}));
    EXPECT_FALSE(homebrewVersionsMatch({"1.4.2", "1.4.3", false}));
}

TEST(EvidenceValidationTest, RecordsCompareFieldByFieldAndVocabulariesReadExactly) {
    auto a = test::installedEvidence(test::artifactPlan(), operation());
    auto b = a;
    // Refilled in a different order from the one listed elsewhere, to show that the methods
    // compare as a set.
    b.verificationMethods.clear();
    for (auto method : {Method::versionBuildTransition, Method::bundleIdentifier, Method::onDiskBundle})
        b.verificationMethods.insert(method);
    EXPECT_EQ(a, b);
    // Times compare exactly; a millisecond is enough to make two records differ.
    b.verifiedAt += 0.001;
    EXPECT_NE(a, b);
    EXPECT_NE(UpdateExecutionOutcome::installed(a),
              UpdateExecutionOutcome::sourceTransactionCompleted(SourceTransactionEvidence{}));
    // Steps form a sequence, unlike the methods above. Swapping the two keeps the same entries but
    // changes which one came last, so the receipts must differ.
    auto reversed = test::homebrewReceipt({{HomebrewOperation::upgradeCask, 1}, {HomebrewOperation::reinstallCask, 0}});
    auto ordered = reversed;
    std::swap(ordered.steps[0], ordered.steps[1]);
    EXPECT_NE(reversed, ordered);

    // Names are matched letter for letter. A different capital or an underscore yields nullopt,
    // not a nearest match, and the same holds for the plan kinds below.
    EXPECT_EQ(installedStateVerificationMethod("onDiskBundle"), Method::onDiskBundle);
    EXPECT_EQ(installedStateVerificationMethod("OnDiskBundle"), std::nullopt);
    EXPECT_EQ(installedStateVerificationMethod("on_disk_bundle"), std::nullopt);
    EXPECT_EQ(sourceExecutionPlanKind("appStore"), SourceExecutionPlanKind::appStore);
    EXPECT_EQ(sourceExecutionPlanKind("AppStore"), std::nullopt);
    EXPECT_EQ(sourceExecutionPlanKind("app_store"), std::nullopt);

    EXPECT_EQ(nonEmptyTrimmed(std::nullopt), std::nullopt);
    // Text made only of whitespace counts as missing, just like nullopt. Otherwise only the ends
    // are trimmed, so the space inside "2.1 beta" stays.
    EXPECT_EQ(nonEmptyTrimmed(" \t\n"), std::nullopt);
    EXPECT_EQ(nonEmptyTrimmed("  2.1 beta\n"), "2.1 beta");
}

}  // namespace
}  // namespace tandrel
