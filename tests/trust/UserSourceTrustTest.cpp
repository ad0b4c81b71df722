/*
 * Checks how a user's trust in download sources is stored, asked for, granted and bound to the
 * approved bytes. The store loads its list from one item and puts a marker file in place while a
 * save is under way, so a save that never finished is noticed at the next start and unattended
 * installs stay off. Authorization runs on a background thread while the test thread drives the
 * main executor by hand, so a result arrives only while runUntil is pumping. The last tests need
 * no store: they check digests against a profile and derive a scope from a plan.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <future>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "base/MainExecutor.h"
#include "platform/ArtifactContentDigest.h"
#include "platform/KeychainStore.h"
#include "support/BundleBuilder.h"
#include "support/TempDir.h"
#include "support/TrustFixtures.h"
#include "trust/UserSourceTrust.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using Field = UserSourceTrustStore::Field;
// A fixed clock makes expiry exact: a grant given now ends at 1800000600.
constexpr double kNow = 1'800'000'000;

// The window's sheet, answered by the test.
class ScriptedPrompts final : public UserSourceTrustPrompting {
public:
    bool window = true;
    std::vector<UserSourceTrustPrompt> shown;
    // Holds the callback of the latest sheet until the test calls it with two answers: whether the
    // user trusts the download, and whether the check box for the source is ticked.
    std::function<void(bool, bool)> answer;
    int dismissed = 0;

    bool canPresent() const override { return window; }
    void present(const UserSourceTrustPrompt& prompt, std::function<void(bool, bool)> answered) override {
        shown.push_back(prompt);
        answer = std::move(answered);
    }
    void dismiss() override {
        ++dismissed;
        // The callback is dropped with the sheet, so a test must not answer after a dismissal;
        // calling an empty std::function throws.
        answer = nullptr;
    }
};

// Two scopes from this helper differ in their origin alone, which lets a test show that the origin
// by itself separates two sources.
UserTrustedSourceScope scope(std::string origin = "https://github.com/owner/app") {
    return {SourceIdentifier::github(), "com.example.fixture", "/Applications/Fixture.app", std::move(origin),
            "github.com"};
}

// Each call makes new identifiers, so two requests are never equal even for the same scope. The
// digests and the fingerprint repeat different letters, so a mix-up shows: the sheet must display
// the one made of "a".
UserDownloadTrustRequest request(UserTrustedSourceScope s = scope()) {
    return {Uuid::random(), Uuid::random(), UpdateCandidateFingerprint{std::string(64, 'c')}, std::move(s), "Fixture", "2.0",
            *Url::parse("https://github.com/owner/app/releases/download/v2.0/Fixture.zip"), std::string(64, 'a'),
            std::string(64, 'b'), std::string(64, 'd')};
}

// A store over an in-memory item (or a failing one) and a marker in a temporary folder.
struct StoreFixture {
    test::TempDir dir;
    ManualMainExecutor main;
    double now = kNow;
    ScriptedPrompts prompts;
    // Empty means that nothing was ever stored, which is different from text that can't be read.
    std::optional<std::string> item;
    bool writeFails = false;
    bool readFails = false;
    int writes = 0;
    fs::path marker = dir / "Tandrel" / "UserSourceTrust.paused";

    std::shared_ptr<UserSourceTrustStore> make(bool withMarker = true, bool withPrompts = true) {
        return UserSourceTrustStore::make(
            {main, [this] { return now; }, withPrompts ? &prompts : nullptr},
            [this]() -> std::expected<std::optional<std::string>, std::string> {
                if (readFails) return std::unexpected("locked");
                return item;
            },
            [this](std::string_view text) -> std::expected<void, std::string> {
                // Counted before the failure check, so refused writes are included in the count.
                ++writes;
                if (writeFails) return std::unexpected("refused");
                // Reached only by a successful write; a refused one leaves the earlier text in
                // place, as a real item would be.
                item = std::string(text);
                return {};
            },
            withMarker ? std::optional(marker) : std::nullopt);
    }
};

UserTrustedSource trusted(const UserTrustedSourceScope& s, bool unattended) {
    return {Uuid::random(), s, "Fixture", kNow - 100, unattended};
}

TEST(UserSourceTrustStore, LoadsWhatIsStoredAndPausesAfterAnIncompleteSave) {
    StoreFixture f;
    auto empty = f.make();
    // With no item stored, the store starts empty and without an error message.
    EXPECT_TRUE(empty->sources().empty());
    EXPECT_FALSE(empty->allowsUnattended());
    EXPECT_FALSE(empty->errorMessage());

    const auto source = trusted(scope(), true);
    // A successful save removes the marker but leaves its folder. The stream further down relies
    // on that folder, since std::ofstream creates no directories.
    ASSERT_TRUE(empty->save(true, {source}));
    EXPECT_FALSE(fs::exists(f.marker));
    auto reloaded = f.make();
    EXPECT_EQ(reloaded->sources(), std::vector{source});
    EXPECT_TRUE(reloaded->allowsUnattended());

    // A save that stopped between the marker and the item: unattended off at the next start.
    std::ofstream(f.marker) << "paused";
    auto interrupted = f.make();
    EXPECT_FALSE(interrupted->allowsUnattended());
    // The marker turns off unattended installs only; the sources still come from the item, which
    // was stored whole.
    EXPECT_EQ(interrupted->sources(), std::vector{source});
    EXPECT_EQ(interrupted->errorMessage(), std::string(UserSourceTrustStore::kIncompleteSaveMessage));
    // The next complete save removes the marker and clears the message, so the pause ends without
    // a restart.
    ASSERT_TRUE(interrupted->save(true, interrupted->sources()));
    EXPECT_FALSE(fs::exists(f.marker));
    EXPECT_FALSE(interrupted->errorMessage());

    // Three ways to be unreadable: a missing field, a field of the wrong type, and text that is no
    // JSON. Each gives an empty list rather than a part of one.
    for (const char* stored : {R"({"sources":[]})", R"({"allowsUnattended":"yes","sources":[]})", "not json"}) {
        f.item = stored;
        auto unreadable = f.make();
        EXPECT_TRUE(unreadable->sources().empty()) << stored;
        EXPECT_EQ(unreadable->errorMessage(), std::string(UserSourceTrustStore::kReadFailedMessage)) << stored;
        EXPECT_EQ(f.item, stored);  // left as it is until the next save
    }
    f.readFails = true;
    // A read that fails is reported like unreadable text, so the user sees the same message for
    // both.
    EXPECT_EQ(f.make()->errorMessage(), std::string(UserSourceTrustStore::kReadFailedMessage));
}

TEST(UserSourceTrustStore, AProcessKilledBetweenMarkerAndItemStartsPaused) {
    test::TempDir dir;
    ManualMainExecutor main;
    // The keys are kept in files because the child process shares no memory with this one; what it
    // leaves on disk is all that the restarted store can see.
    KeychainFileStore keys(dir / "Keys");
    const fs::path marker = dir / "Tandrel" / "UserSourceTrust.paused";
    auto make = [&](UserSourceTrustStore::Write write) {
        return UserSourceTrustStore::make({main, [] { return kNow; }, nullptr}, UserSourceTrustStore::keychainRead(keys),
                                          std::move(write), marker);
    };
    const auto source = trusted(scope(), true);
    ASSERT_TRUE(make(UserSourceTrustStore::keychainWrite(keys))->save(true, {source}));

    // A child process dies in the middle of the next save, after the marker, before the item.
    const pid_t child = ::fork();
    // The child must never return into the test runner. If save came back without calling the
    // writer, _exit would end the child without running destructors, which keeps the temporary
    // folder for the parent.
    if (child == 0) {
        // The writer runs after the marker is in place. SIGKILL can't be caught, so no cleanup
        // code gets a chance to remove the marker.
        make([](std::string_view) -> std::expected<void, std::string> {
            ::raise(SIGKILL);
            return {};
        })->save(true, {});
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Shows that the writer was really reached: a child that left through _exit would count as
    // exited, not as signaled.
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_TRUE(fs::exists(marker));

    auto restarted = make(UserSourceTrustStore::keychainWrite(keys));
    // The child was saving an empty list, so finding the source here proves that the old item was
    // not touched.
    EXPECT_EQ(restarted->sources(), std::vector{source});  // the item as last stored
    EXPECT_FALSE(restarted->allowsUnattended());
    EXPECT_EQ(restarted->errorMessage(), std::string(UserSourceTrustStore::kIncompleteSaveMessage));
    ASSERT_TRUE(restarted->save(true, restarted->sources()));
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_TRUE(restarted->allowsUnattended());
}

TEST(UserSourceTrustStore, AFailedSaveLeavesThePublishedListAsStored) {
    StoreFixture f;
    auto store = f.make();
    const auto first = trusted(scope(), true);
    const auto second = trusted(scope("https://github.com/owner/other"), false);
    ASSERT_TRUE(store->save(true, {first, second}));
    std::vector<Field> changes;
    auto subscription = store->didChange.subscribe([&](Field field) { changes.push_back(field); });

    f.writeFails = true;
    // The failed save would have dropped the second source. The published list keeps both, because
    // that is what the item still holds.
    EXPECT_FALSE(store->save(true, {first}));
    EXPECT_EQ(store->sources(), (std::vector{first, second}));
    EXPECT_FALSE(store->allowsUnattended());
    EXPECT_EQ(store->errorMessage(), "Tandrel couldn't save source trust securely. Try again or trust only this download.");
    EXPECT_TRUE(fs::exists(f.marker));
    // There is no change for the sources, since the list stayed the same, and the two others are
    // reported in this order.
    EXPECT_EQ(changes, (std::vector{Field::allowsUnattended, Field::errorMessage}));

    store->removeSource(first.id);  // the stored state still trusts it, so it stays listed
    EXPECT_EQ(store->sources(), (std::vector{first, second}));
    store->setAllowsUnattended(second.id, true);
    // A switch that couldn't be stored is not shown as switched.
    EXPECT_FALSE(store->sources()[1].allowsUnattended);

    f.writeFails = false;
    const int writes = f.writes;
    // The two calls treat an unknown identifier differently: this one returns before saving, while
    // removeSource writes the list again.
    store->setAllowsUnattended(Uuid::random(), true);  // no such source: nothing saved
    EXPECT_EQ(f.writes, writes);
    store->removeSource(Uuid::random());  // saves the unchanged list
    EXPECT_EQ(f.writes, writes + 1);
    store->removeSource(first.id);
    EXPECT_EQ(store->sources(), std::vector{second});
    // The successful saves also cleared the marker that the failed ones had left behind.
    EXPECT_FALSE(fs::exists(f.marker));

    StoreFixture noMarker;
    // Without a marker path the save still works and creates no folder for one.
    ASSERT_TRUE(noMarker.make(false)->save(false, {}));
    EXPECT_FALSE(fs::exists(noMarker.dir / "Tandrel"));
}

TEST(UserSourceTrustStore, KeepsItsStateInTheKeychainItem) {
    test::TempDir dir;
    ManualMainExecutor main;
    KeychainFileStore keys(dir / "Keys");
    // Every call builds a new store that reads the item again, so the checks below see what was
    // stored and not what an earlier store kept in memory.
    auto make = [&] {
        return UserSourceTrustStore::make({main, [] { return kNow; }, nullptr}, UserSourceTrustStore::keychainRead(keys),
                                          UserSourceTrustStore::keychainWrite(keys), dir / "UserSourceTrust.paused");
    };
    const auto source = trusted(scope(), false);
    ASSERT_TRUE(make()->save(true, {source}));
    ASSERT_TRUE(make()->save(true, {source}));  // replaced in place
    EXPECT_EQ(make()->sources(), std::vector{source});
    // The service and account names must match those used by the store, or nothing is found. The
    // star unwraps the result of the load, and the check after it asks whether an item exists.
    const auto stored = *KeychainStore(keys, "com.tandrel.user-source-trust", "v1").load();
    ASSERT_TRUE(stored);
    EXPECT_NE(stored->find(R"("id":")" + source.id.text() + "\""), std::string::npos);
    // The stored time is 978307200 less than the one in memory: 1799999900 becomes 821692700. The
    // cast to int keeps std::to_string from adding decimals, which would not match the text.
    EXPECT_NE(stored->find(R"("trustedAt":)" + std::to_string(int(kNow - 100 - 978307200))), std::string::npos);
}

// Runs authorize on a background thread, as an update would.
struct Caller {
    std::stop_source stop;
    std::future<std::expected<UserDownloadTrustGrant, UserDownloadTrustRefusal>> result;
    Caller(const std::shared_ptr<UserSourceTrustStore>& store, UserDownloadTrustRequest r, bool interactive) {
        // The async policy is needed: a deferred call would start only at get, and ready would
        // never become true. The thread holds a weak pointer, so a waiting request does not keep
        // the store alive. The future's destructor waits for the thread, so let a caller finish
        // before it leaves its scope.
        result = std::async(std::launch::async, [weak = std::weak_ptr(store), r, interactive, token = stop.get_token()] {
            return UserSourceTrustStore::authorize(weak, r, interactive, token);
        });
    }
    // Polls without waiting, because the test thread has to go on running the main executor for
    // authorize to finish. Don't call it after get, which leaves the future without a state.
    bool ready() const { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
};

TEST(UserSourceTrustStore, ApprovalsSilentlyOnlyForAnUnattendedTrustedSource) {
    StoreFixture f;
    auto store = f.make();
    const auto source = trusted(scope(), true);
    const auto sameButOrigin = trusted(scope("https://github.com/owner/fork"), true);
    // The fork comes first in the list, so a lookup that ignored the origin would name the wrong
    // source in the grant.
    ASSERT_TRUE(store->save(false, {sameButOrigin, source}));

    // Unattended installs off as a whole: not interactive means needsApproval.
    Caller off(store, request(), false);
    ASSERT_TRUE(f.main.runUntil([&] { return off.ready(); }));
    EXPECT_EQ(off.result.get().error().error, UserDownloadTrustError::needsApproval);

    ASSERT_TRUE(store->save(true, store->sources()));
    Caller silent(store, request(), false);
    ASSERT_TRUE(f.main.runUntil([&] { return silent.ready(); }));
    const auto grant = silent.result.get();
    ASSERT_TRUE(grant);
    EXPECT_EQ(grant->trustedSourceID, source.id);
    EXPECT_EQ(grant->expiresAt, kNow + 600);
    EXPECT_TRUE(f.prompts.shown.empty());

    // Valid until 600 s have passed, and only while its source stays trusted for unattended installs.
    f.now = kNow + 599;
    // The end is exclusive: at 599 seconds the grant holds, at exactly 600 it has expired.
    EXPECT_TRUE(store->isGrantValid(*grant));
    f.now = kNow + 600;
    EXPECT_EQ(store->isGrantValid(*grant).error(), UserDownloadTrustError::expiredOrRevoked);
    // The clock goes back so that the refusals below come from the source and not from the time.
    f.now = kNow;
    store->setAllowsUnattended(source.id, false);
    EXPECT_EQ(store->isGrantValid(*grant).error(), UserDownloadTrustError::expiredOrRevoked);
    store->setAllowsUnattended(source.id, true);
    // Validity is worked out from the current list on each call, so a grant refused a moment ago
    // holds again once its source is allowed again.
    EXPECT_TRUE(store->isGrantValid(*grant));
    store->removeSource(source.id);
    EXPECT_EQ(store->isGrantValid(*grant).error(), UserDownloadTrustError::expiredOrRevoked);
    auto promptGrant = *grant;
    promptGrant.trustedSourceID.reset();
    // A grant that names no source depends on none, so it outlasts the removal.
    EXPECT_TRUE(store->isGrantValid(promptGrant));
}

TEST(UserSourceTrustStore, PromptsOneAtATimeInArrivalOrder) {
    StoreFixture f;
    auto store = f.make();
    const auto firstRequest = request();
    Caller first(store, firstRequest, true);
    ASSERT_TRUE(f.main.runUntil([&] { return f.prompts.shown.size() == 1; }));
    const auto secondRequest = request(scope("https://github.com/owner/second"));
    Caller second(store, secondRequest, true);
    // The count includes the request on screen: one shown and one waiting make two.
    ASSERT_TRUE(f.main.runUntil([&] { return store->queuedRequestCount() == 2; }));
    EXPECT_EQ(f.prompts.shown.size(), 1u);  // the second waits
    EXPECT_EQ(store->pendingRequest()->id, firstRequest.id);
    EXPECT_EQ(f.prompts.shown[0].messageText, "Trust this download for Fixture?");
    // The 64 digits are split into two lines of 32.
    EXPECT_EQ(f.prompts.shown[0].details, "Version: 2.0\nSource: https://github.com/owner/app\nFile: Fixture.zip\nSHA-256:\n" +
                                              std::string(32, 'a') + "\n" + std::string(32, 'a'));

    // Cancelling the first update closes its sheet, fails it cancelled and shows the second.
    first.stop.request_stop();
    ASSERT_TRUE(f.main.runUntil([&] { return first.ready(); }));
    EXPECT_TRUE(first.result.get().error().cancelled());
    EXPECT_EQ(f.prompts.dismissed, 1);
    ASSERT_TRUE(f.main.runUntil([&] { return f.prompts.shown.size() == 2; }));
    EXPECT_EQ(store->pendingRequest()->id, secondRequest.id);

    // "Trust and Install" with the check box: the source is added, not for unattended installs,
    // and the grant names no trusted source.
    f.prompts.answer(true, true);
    ASSERT_TRUE(f.main.runUntil([&] { return second.ready(); }));
    const auto grant = second.result.get();
    ASSERT_TRUE(grant);
    EXPECT_FALSE(grant->trustedSourceID);
    EXPECT_EQ(grant->request, secondRequest);
    ASSERT_EQ(store->sources().size(), 1u);
    EXPECT_EQ(store->sources()[0].scope, secondRequest.scope);
    EXPECT_FALSE(store->sources()[0].allowsUnattended);
    EXPECT_FALSE(store->pendingRequest());

    // "Cancel", and no window at all, both end cancelled.
    Caller declined(store, request(), true);
    ASSERT_TRUE(f.main.runUntil([&] { return f.prompts.shown.size() == 3; }));
    // The check box is ticked here too, but without the approval it adds no source.
    f.prompts.answer(false, true);
    ASSERT_TRUE(f.main.runUntil([&] { return declined.ready(); }));
    EXPECT_TRUE(declined.result.get().error().cancelled());
    EXPECT_EQ(store->sources().size(), 1u);
    // With no window to show the sheet in, the request must end at once instead of waiting for an
    // answer that can't come.
    f.prompts.window = false;
    Caller windowless(store, request(), true);
    ASSERT_TRUE(f.main.runUntil([&] { return windowless.ready(); }));
    EXPECT_TRUE(windowless.result.get().error().cancelled());
}

TEST(UserSourceTrustStore, AFailedSaveOfTheNewSourceGivesNoGrant) {
    StoreFixture f;
    auto store = f.make();
    // The store is loaded first, so only the save after the answer fails. The user agreed, yet
    // without a stored source the request ends as cancelled and the list stays empty.
    f.writeFails = true;
    Caller caller(store, request(), true);
    ASSERT_TRUE(f.main.runUntil([&] { return f.prompts.shown.size() == 1; }));
    f.prompts.answer(true, true);
    ASSERT_TRUE(f.main.runUntil([&] { return caller.ready(); }));
    EXPECT_TRUE(caller.result.get().error().cancelled());
    EXPECT_TRUE(store->sources().empty());
    EXPECT_TRUE(store->errorMessage());
}

TEST(UserSourceTrustStore, TheGrantBindsTheProfileAndTheApprovedBytes) {
    test::TempDir dir;
    test::TrustFixture update("/Applications/Fixture.app", SourceIdentifier::github());
    // The installed app has to be ad-hoc signed for this kind of approval; the case with a team
    // further down is refused.
    update.profile.installedCodeIdentity = InstalledCodeIdentity::adHoc(std::nullopt, std::nullopt);
    update.profile.sourceEvidence.usesHTTPSTransport = true;
    const fs::path staged = test::BundleBuilder(dir.path()).write();
    auto approved = request();
    // The default request has made-up values, so the fingerprint and the staged digest are
    // replaced by those of this profile and of the bundle on disk.
    approved.candidateFingerprint = update.profile.candidateFingerprint;
    approved.stagedSHA256 = *artifactContentSHA256(staged);

    const auto profile = UserSourceTrustStore::verifyGrantedDigests(update.profile, approved);
    ASSERT_TRUE(profile);
    EXPECT_TRUE(profile->sourceEvidence.usesHTTPSTransport);
    EXPECT_TRUE(profile->sourceEvidence.declaresUnauthenticatedMetadata);
    EXPECT_EQ(userApprovedDigests(*profile), approved.installedSHA256);
    // The approval is written into the returned profile; the one passed in stays as it was.
    EXPECT_FALSE(userApprovedDigests(update.profile));
    EXPECT_TRUE(UserSourceTrustStore::revalidateApprovedArtifact(staged, *profile));
    // The path doesn't exist, and the check still passes because a profile without approved
    // digests has nothing to compare.
    EXPECT_TRUE(UserSourceTrustStore::revalidateApprovedArtifact(dir / "anything", update.profile));  // nothing approved

    // A staged file changed after the approval.
    std::ofstream(staged / "Contents" / "Resources.txt") << "added";
    // The digest covers the bundle's contents, so one added file is enough to change it.
    const auto changed = UserSourceTrustStore::revalidateApprovedArtifact(staged, *profile);
    ASSERT_FALSE(changed);
    EXPECT_EQ(std::get<UserDownloadTrustError>(changed.error()), UserDownloadTrustError::bytesChanged);

    auto upper = approved;
    // Still 64 hexadecimal digits, but in upper case: digests are taken in lower case only and are
    // not converted here.
    upper.installedSHA256 = std::string(64, 'D');
    EXPECT_EQ(UserSourceTrustStore::verifyGrantedDigests(update.profile, upper).error(), UserDownloadTrustError::bytesChanged);
    auto teamSigned = update.profile;
    teamSigned.installedCodeIdentity = InstalledCodeIdentity::appleSigned("ABCDE12345", std::nullopt, std::nullopt);
    EXPECT_EQ(UserSourceTrustStore::verifyGrantedDigests(teamSigned, approved).error(), UserDownloadTrustError::bytesChanged);
    // A profile that already carries an approval can't be given another one.
    EXPECT_EQ(UserSourceTrustStore::verifyGrantedDigests(*profile, approved).error(), UserDownloadTrustError::bytesChanged);

    // The downloaded file re-hashed after the approval.
    const fs::path archive = dir.write("Fixture.zip", "approved bytes");
    const auto digest = *UserDownloadTrustRequest::fileSHA256(archive);
    // The temporary stream closes at the end of the statement, so the added byte is on disk before
    // the file is hashed again.
    std::ofstream(archive, std::ios::app) << "!";
    EXPECT_NE(*UserDownloadTrustRequest::fileSHA256(archive), digest);
    // An empty file is no failure; it gives the SHA-256 of no bytes.
    EXPECT_EQ(*UserDownloadTrustRequest::fileSHA256(dir.write("empty", "")),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(UserSourceTrustStore, ScopesOfDownloads) {
    test::TrustFixture update("/Applications/Fixture.app", SourceIdentifier::github());
    const TypedPlanHosts hosts;
    auto& plan = update.plan;
    plan.artifact.url = Url::parse("https://github.com/Owner/App/releases/download/v2.0/App.zip");
    plan.sourceEvidence.metadataOrigin = Url::parse("https://github.com/Owner/App/releases/tag/v2.0");
    const auto made = UserTrustedSourceScope::make(plan, update.profile, hosts);
    ASSERT_TRUE(made);
    // The origin is stored in lower case, so Owner/App and owner/app name the same trusted source
    // later on.
    EXPECT_EQ(made->origin, "https://github.com/owner/app");
    EXPECT_EQ(made->downloadHost, "github.com");
    EXPECT_EQ(made->targetPath, "/Applications/Fixture.app");

    // Each address departs in one point from the accepted one: the owner's case differs from the
    // release page, a port is written out, a query is added, the path climbs with two dots, or the
    // tag is v2.1 instead of v2.0. Even the default port 443 is refused when it is spelled out.
    for (const char* refused : {"https://github.com/owner/App/releases/download/v2.0/App.zip",
                                "https://github.com:443/Owner/App/releases/download/v2.0/App.zip",
                                "https://github.com/Owner/App/releases/download/v2.0/App.zip?x=1",
                                "https://github.com/Owner/App/releases/download/v2.0/../App.zip",
                                "https://github.com/Owner/App/releases/download/v2.1/App.zip"}) {
        plan.artifact.url = Url::parse(refused);
        EXPECT_FALSE(UserTrustedSourceScope::make(plan, update.profile, hosts)) << refused;
    }
    // The address and the kind change together, so the refusal is about packages and not about a
    // file name that disagrees with its kind.
    plan.artifact.url = Url::parse("https://github.com/Owner/App/releases/download/v2.0/App.pkg");
    plan.artifact.kind = ArtifactType::pkg;
    EXPECT_FALSE(UserTrustedSourceScope::make(plan, update.profile, hosts));

    test::TrustFixture custom("/Applications/Fixture.app", SourceIdentifier::custom());
    const auto customScope = UserTrustedSourceScope::make(custom.plan, custom.profile, hosts);
    ASSERT_TRUE(customScope);
    // For a custom source the origin is the full address of the feed, not an owner and a
    // repository.
    EXPECT_EQ(customScope->origin, "https://downloads.example.com/appcast.xml");

    EXPECT_EQ(trailingCharacters(32, std::string(32, 'a') + std::string(32, 'b')), std::string(32, 'b'));
    // Text shorter than the limit comes back whole: ten characters stay ten.
    EXPECT_EQ(trailingCharacters(32, "0123456789"), "0123456789");
}

}  // namespace
}  // namespace tandrel
