/*
 * Decides which downloads a user has vouched for when the installed application has no verified
 * Apple publisher, and remembers the sources they chose to trust. A plan is first reduced to a
 * strict scope, and a request carrying that scope is answered by a silent grant, a refusal or a
 * queued prompt. Background callers enter through authorize and checkGrant, which hop to the main
 * thread, where the source list, the switch and the request queue live. Changes to the list go
 * through save, which publishes them after the write has succeeded. A grant is then tied to
 * concrete digests by verifyGrantedDigests, and the staged bundle is hashed again by
 * revalidateApprovedArtifact.
 */
#include "trust/UserSourceTrust.h"

#include <algorithm>
#include <atomic>

#include "base/Crypto.h"
#include "base/Expected.h"
#include "base/Files.h"
#include "base/Json.h"
#include "base/Log.h"
#include "base/Text.h"
#include "platform/ArtifactContentDigest.h"

namespace tandrel {

namespace {

// Empty segments are dropped, so "/a//b/" gives "a" and "b", and an empty path gives nothing.
// Clamping a failed find to the path's size makes the last segment end there, and the following
// start = end + 1 ends the loop.
std::vector<std::string> pathComponents(const Url& url) {
    std::vector<std::string> components;
    const std::string path = url.path();
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        if (end > start) components.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return components;
}

// A plan counts as belonging to the profile when candidate, application, source and installed
// fingerprint agree. The last comparison also ties the fingerprint's own bundle identifier to the
// one the profile expects, so a profile that disagrees with itself fails too.
bool identityMatches(const ExecutionPlanIdentity& identity, const ApplicationTrustProfile& profile) {
    return identity.candidateID == profile.candidateID && identity.candidateFingerprint == profile.candidateFingerprint &&
           identity.appID == profile.applicationID && identity.source == profile.source &&
           identity.installedFingerprint == profile.installedFingerprint &&
           identity.installedFingerprint.bundleIdentifier == profile.expectedBundleIdentifier;
}

// The repository's web address of a GitHub release download and its release page, or none.
std::optional<std::string> gitHubOrigin(const Url& artifact, const Url& release, std::string_view webHost) {
    // Host names are compared in lower case, and both addresses must be on the configured web
    // host. A missing host becomes an empty text.
    const std::string host = toLower(webHost);
    if (toLower(artifact.host().value_or("")) != host || toLower(release.host().value_or("")) != host)
        return std::nullopt;
    const auto download = pathComponents(artifact);
    const auto page = pathComponents(release);
    // The accepted shape is /owner/repo/releases/download/v2/App.zip, six components, paired with
    // the page /owner/repo/releases/tag/v2, five components. A tag containing an unescaped slash
    // changes the count and is refused.
    if (download.size() != 6 || download[2] != "releases" || download[3] != "download") return std::nullopt;
    if (page.size() != 5 || page[2] != "releases" || page[3] != "tag") return std::nullopt;
    // Owner, repository and tag must match exactly, letter case included, so a file from one
    // release can't be paired with the page of another. Lower case is applied afterwards, so
    // /Owner/Repo and /owner/repo yield the same stored origin.
    if (download[0] != page[0] || download[1] != page[1] || download[4] != page[4]) return std::nullopt;
    return "https://" + host + "/" + toLower(download[0]) + "/" + toLower(download[1]);
}

// Shown for every way save can fail; the specific reason goes to the log.
constexpr std::string_view kStorageUnavailable = "Tandrel couldn't save source trust securely. Try again or trust only this download.";

}  // namespace

// ---- records ----

bool isStrictScopeURL(const Url& url) {
    // Each condition narrows what an address may carry, because parts of it are stored and
    // compared as plain text in a scope. Anything that could vary between two downloads of one
    // source, such as a query, would make equal sources look different.
    if (toLower(url.scheme()) != "https") return false;
    const auto host = url.host();
    if (!host || host->empty()) return false;
    if (url.user() || url.password() || url.port() || url.query() || url.fragment()) return false;
    const auto components = pathComponents(url);
    // The comparison is against whole components, so "/a/../b" is refused while "/a..b" passes.
    if (std::ranges::find(components, "..") != components.end()) return false;
    return url.path().find('\\') == std::string::npos;
}

std::optional<UserTrustedSourceScope> UserTrustedSourceScope::make(const ArtifactExecutionPlan& plan,
                                                                   const ApplicationTrustProfile& profile,
                                                                   const TypedPlanHosts& hosts) {
    // The identity check comes first because the scope below mixes fields of plan and profile;
    // without it, a scope could pair one application's target path with another's download.
    if (!identityMatches(plan.identity, profile)) return std::nullopt;
    if (plan.artifact.kind != ArtifactType::zip && plan.artifact.kind != ArtifactType::dmg) return std::nullopt;
    const auto& artifact = plan.artifact.url;
    const auto& metadata = plan.sourceEvidence.metadataOrigin;
    // The metadata address is held to the same strict form as the artifact's, since it supplies or
    // confirms the origin.
    if (!artifact || !isStrictScopeURL(*artifact) || !metadata || !isStrictScopeURL(*metadata)) return std::nullopt;
    std::optional<std::string> origin;
    if (plan.identity.source == SourceIdentifier::github()) {
        // For GitHub the origin is the repository, without tag or file name, so trust given for
        // one release also matches later ones. Any source other than GitHub or a custom rule
        // leaves the origin empty and gets no scope.
        origin = gitHubOrigin(*artifact, *metadata, hosts.gitHubWebHost);
    } else if (plan.identity.source == SourceIdentifier::custom()) {
        // A custom rule's origin is its full metadata address, kept in its own letter case; a rule
        // that moves to another address is therefore a new source.
        origin = metadata->absoluteString();
    }
    if (!origin) return std::nullopt;
    // The download host is kept apart from the origin. If a custom rule's metadata stays put but
    // its file moves to another host, the scopes differ and the earlier trust doesn't apply.
    return UserTrustedSourceScope{plan.identity.source, profile.expectedBundleIdentifier,
                                  profile.installedFingerprint.canonicalPath, std::move(*origin),
                                  toLower(artifact->host().value_or(""))};
}

void UserTrustedSourceScope::toJson(JsonWriter& writer) const {
    writer.set("source", source.rawValue);
    writer.set("bundleIdentifier", bundleIdentifier);
    writer.set("targetPath", targetPath);
    writer.set("origin", origin);
    writer.set("downloadHost", downloadHost);
}

std::expected<UserTrustedSourceScope, JsonError> UserTrustedSourceScope::fromJson(const JsonReader& reader) {
    UserTrustedSourceScope scope;
    TANDREL_TRY_SET(scope.source.rawValue, reader.required<std::string>("source"));
    TANDREL_TRY_SET(scope.bundleIdentifier, reader.required<std::string>("bundleIdentifier"));
    TANDREL_TRY_SET(scope.targetPath, reader.required<std::string>("targetPath"));
    TANDREL_TRY_SET(scope.origin, reader.required<std::string>("origin"));
    TANDREL_TRY_SET(scope.downloadHost, reader.required<std::string>("downloadHost"));
    return scope;
}

void UserTrustedSource::toJson(JsonWriter& writer) const {
    writer.set("id", id);
    writer.set("scope", scope);
    writer.set("appName", appName);
    writer.date("trustedAt", trustedAt, DateEncoding::secondsSince2001);
    writer.set("allowsUnattended", allowsUnattended);
}

std::expected<UserTrustedSource, JsonError> UserTrustedSource::fromJson(const JsonReader& reader) {
    UserTrustedSource source;
    TANDREL_TRY_SET(source.id, reader.required<Uuid>("id"));
    TANDREL_TRY_SET(source.scope, reader.required<UserTrustedSourceScope>("scope"));
    TANDREL_TRY_SET(source.appName, reader.required<std::string>("appName"));
    TANDREL_TRY_SET(source.trustedAt, reader.date("trustedAt", DateEncoding::secondsSince2001));
    TANDREL_TRY_SET(source.allowsUnattended, reader.required<bool>("allowsUnattended"));
    return source;
}

void UserSourceTrustStore::State::toJson(JsonWriter& writer) const {
    writer.set("allowsUnattended", allowsUnattended);
    writer.set("sources", sources);
}

// Both keys are required. A record lacking the switch is rejected rather than read with a default,
// and load then keeps its empty list and switched-off state.
std::expected<UserSourceTrustStore::State, JsonError> UserSourceTrustStore::State::fromJson(const JsonReader& reader) {
    State state;
    TANDREL_TRY_SET(state.allowsUnattended, reader.required<bool>("allowsUnattended"));
    TANDREL_TRY_SET(state.sources, reader.required<std::vector<UserTrustedSource>>("sources"));
    return state;
}

std::expected<std::string, CryptoError> UserDownloadTrustRequest::fileSHA256(const std::filesystem::path& file) {
    auto digest = sha256File(file);
    if (!digest) return std::unexpected(std::move(digest.error()));
    return toHex(*digest);
}

// Cuts by the byte length of the leading part, so a multi-byte character is not split. For a
// 64-character digest and a count of 32, the head is the first 32 characters and the result starts
// at byte 32.
std::string trailingCharacters(std::size_t count, std::string_view text) {
    const std::size_t total = graphemeCount(text);
    if (total <= count) return std::string(text);
    const std::string head = graphemePrefix(text, total - count);
    return std::string(text.substr(head.size()));
}

std::string UserDownloadTrustRefusal::description() const {
    if (error) return userDownloadTrustErrorDescription(*error);
    return "The download was not approved. Nothing was installed.";
}

// ---- the store ----

UserSourceTrustStore::UserSourceTrustStore(Environment environment, Read read, Write write,
                                           std::optional<std::filesystem::path> pauseFile)
    : environment_(std::move(environment)), read_(std::move(read)), write_(std::move(write)),
      pauseFile_(std::move(pauseFile)),
      queue_([this](const std::function<void()>& change) {
          // The signal follows the change, so a listener that reads pendingRequest() sees the
          // queue as it is after the change.
          change();
          didChange.emit(Field::pendingRequest);
      }) {}

std::shared_ptr<UserSourceTrustStore> UserSourceTrustStore::make(Environment environment, Read read, Write write,
                                                                 std::optional<std::filesystem::path> pauseFile) {
    // The constructor is private, which rules out make_shared. The shared owner is also what lets
    // weak_from_this work later, when a prompt is presented.
    std::shared_ptr<UserSourceTrustStore> store(
        new UserSourceTrustStore(std::move(environment), std::move(read), std::move(write), std::move(pauseFile)));
    store->load();
    return store;
}

UserSourceTrustStore::Read UserSourceTrustStore::keychainRead(KeychainItemStoring& items) {
    return [&items]() -> std::expected<std::optional<std::string>, std::string> {
        auto loaded = KeychainStore(items, std::string(kKeychainService), std::string(kKeychainAccount)).load();
        if (!loaded) return std::unexpected(loaded.error().description());
        return std::move(*loaded);
    };
}

UserSourceTrustStore::Write UserSourceTrustStore::keychainWrite(KeychainItemStoring& items) {
    return [&items](std::string_view text) -> std::expected<void, std::string> {
        auto saved = KeychainStore(items, std::string(kKeychainService), std::string(kKeychainAccount)).save(text);
        if (!saved) return std::unexpected(saved.error().description());
        return {};
    };
}

// Fills the fields directly, without signals, because make has not handed the store out yet. When
// reading or decoding fails, the list stays empty and the switch stays off, so no silent grant can
// follow.
void UserSourceTrustStore::load() {
    auto text = read_ ? read_() : std::expected<std::optional<std::string>, std::string>(std::nullopt);
    if (!text) {
        writeLog("Saved source trust could not be read: " + text.error(), UpdateLogLevel::error, "UserSourceTrust");
        errorMessage_ = std::string(kReadFailedMessage);
    } else if (*text) {
        auto state = decodeRecordText<State>(**text, DateEncoding::secondsSince2001);
        if (!state) {
            writeLog("Saved source trust is not in a known shape: " + state.error().description(), UpdateLogLevel::error,
                     "UserSourceTrust");
            errorMessage_ = std::string(kReadFailedMessage);
        } else {
            sources_ = std::move(state->sources);
            allowsUnattended_ = state->allowsUnattended;
        }
    }
    std::error_code error;
    // Checked after the stored state so that it overrides it: a leftover marker turns the switch
    // off even if the record says on, while the loaded sources stay listed. Its message replaces
    // an earlier read failure.
    if (pauseFile_ && std::filesystem::exists(*pauseFile_, error)) {
        allowsUnattended_ = false;
        errorMessage_ = std::string(kIncompleteSaveMessage);
    }
}

// Like the two setters below, this assigns before it emits and stays quiet when nothing changed,
// so repeated saves with equal values don't notify listeners.
void UserSourceTrustStore::setErrorMessage(std::optional<std::string> message) {
    if (errorMessage_ == message) return;
    errorMessage_ = std::move(message);
    didChange.emit(Field::errorMessage);
}

void UserSourceTrustStore::setAllowsUnattendedPublished(bool value) {
    if (allowsUnattended_ == value) return;
    allowsUnattended_ = value;
    didChange.emit(Field::allowsUnattended);
}

void UserSourceTrustStore::setSourcesPublished(std::vector<UserTrustedSource> sources) {
    if (sources_ == sources) return;
    sources_ = std::move(sources);
    didChange.emit(Field::sources);
}

// The order is marker, encoding, write, marker removal, publishing. If the write fails with the
// switch on, sources_ is untouched, the switch turns off and the marker remains, so the next load
// pauses as well.
bool UserSourceTrustStore::save(bool allowsUnattended, const std::vector<UserTrustedSource>& sources) {
    // Shared exit for each failing step. It switches off the published state only; nothing is
    // written here, and a marker already on disk is left in place.
    auto failed = [&](const std::string& why) {
        writeLog("Source trust was not saved: " + why, UpdateLogLevel::error, "UserSourceTrust");
        setAllowsUnattendedPublished(false);
        setErrorMessage(std::string(kStorageUnavailable));
        return false;
    };
    if (pauseFile_) {
        if (auto folder = createPrivateFolder(pauseFile_->parent_path()); !folder)
            return failed(folder.error().description());
        // The marker has to exist before the write starts. If the program ended midway without it,
        // the next load could not tell that a change was incomplete.
        if (auto marker = atomicWrite(*pauseFile_, "paused"); !marker) return failed(marker.error().description());
    }
    auto text = encodeRecordText(State{allowsUnattended, sources}, DateEncoding::secondsSince2001);
    if (!text) return failed(text.error().description());
    if (!write_) return failed("nothing stores source trust");
    if (auto written = write_(*text); !written) return failed(written.error());
    // A marker that can't be removed counts as a failed save although the text was written,
    // because the next load would find it and pause unattended installs anyway.
    if (pauseFile_) {
        std::error_code error;
        std::filesystem::remove(*pauseFile_, error);
        if (error) return failed("the marker file could not be removed: " + error.message());
        flushFolder(pauseFile_->parent_path());
    }
    setSourcesPublished(sources);
    setAllowsUnattendedPublished(allowsUnattended);
    setErrorMessage(std::nullopt);
    return true;
}

void UserSourceTrustStore::setAllowsUnattended(const Uuid& id, bool allowsUnattended) {
    // The edit is made on a copy, so a failed save leaves the published list alone. The master
    // switch is passed as it stands: after a failed save it is off, and a later successful change
    // here stores it as off.
    std::vector<UserTrustedSource> copy = sources_;
    const auto found = std::ranges::find_if(copy, [&](const UserTrustedSource& source) { return source.id == id; });
    if (found == copy.end()) return;
    found->allowsUnattended = allowsUnattended;
    save(allowsUnattended_, copy);
}

void UserSourceTrustStore::removeSource(const Uuid& id) {
    std::vector<UserTrustedSource> remaining = sources_;
    std::erase_if(remaining, [&](const UserTrustedSource& source) { return source.id == id; });
    // A failed save leaves the list as it was: the stored state, which still trusts the source.
    save(allowsUnattended_, remaining);
}

// ---- approvals ----

std::optional<UserDownloadTrustGrant> UserSourceTrustStore::silentGrant(const UserDownloadTrustRequest& request) const {
    // Two switches must both be on, the master one and the source's own. Turning off the master
    // stops silent grants without touching the sources' flags.
    if (!allowsUnattended_) return std::nullopt;
    for (const UserTrustedSource& source : sources_) {
        // The whole scope must be equal, so the same application from another host or path doesn't
        // match. At wall clock 1000 the grant expires at 1600.
        if (source.scope == request.scope && source.allowsUnattended)
            return UserDownloadTrustGrant{request, source.id, environment_.wallClock() + kGrantLifetime};
    }
    return std::nullopt;
}

std::expected<UserDownloadTrustGrant, UserDownloadTrustRefusal> UserSourceTrustStore::authorize(
    const std::weak_ptr<UserSourceTrustStore>& store, const UserDownloadTrustRequest& request, bool interactive,
    std::stop_token stop) {
    // A refusal without an error is the form that means cancelled.
    const UserDownloadTrustRefusal cancelled{};
    if (stop.stop_requested()) return std::unexpected(cancelled);
    // The strong reference is dropped as soon as the executor is known, so a waiting background
    // thread doesn't keep the store alive. The executor itself must outlive this call.
    MainExecutor* main = nullptr;
    if (const auto alive = store.lock()) main = &alive->environment_.main;
    if (!main) return std::unexpected(cancelled);

    // Decided on the main thread: a silent grant, a refusal without a prompt, or the queue. A task
    // the main thread drops (the program ending) answers none, which reads as a cancellation.
    auto needsApproval = std::make_shared<std::atomic<bool>>(false);
    auto answer = awaitReview<UserDownloadTrustGrant>(
        main, store, request, stop,
        [interactive, needsApproval](UserSourceTrustStore& s, const UserDownloadTrustRequest& r, auto waiter, bool stopped) {
            // A request that was already stopped gets no silent grant; it goes to the queue with
            // its cancelled flag.
            if (!stopped) {
                if (auto silent = s.silentGrant(r)) {
                    waiter->resume(std::move(silent));
                    return;
                }
                if (!interactive) {
                    // The waiter can carry a grant or nothing, and nothing would read as a
                    // cancellation. The flag tells the two apart and is set before the waiter
                    // resumes, so the waking thread finds it.
                    needsApproval->store(true);
                    waiter->resume(std::nullopt);
                    return;
                }
            }
            s.enqueue(r, std::move(waiter), stopped);
        },
        [](UserSourceTrustStore& s, const Uuid& id) { s.finish(id); });
    if (needsApproval->load()) return std::unexpected(UserDownloadTrustRefusal{UserDownloadTrustError::needsApproval});
    // A stop wins over an answer: a grant that arrived while the caller was being stopped is
    // discarded.
    if (stop.stop_requested() || !answer) return std::unexpected(cancelled);
    return *answer;
}

void UserSourceTrustStore::enqueue(UserDownloadTrustRequest request,
                                   std::shared_ptr<ReviewWaiter<UserDownloadTrustGrant>> continuation, bool cancelled) {
    queue_.enqueue(std::move(request), std::move(continuation), cancelled);
    showNextRequest();
}

void UserSourceTrustStore::showNextRequest() {
    // The queue shows the oldest request; the sheet follows it once.
    const auto& shown = queue_.shown();
    // This runs after every enqueue, finish and answer, so it must tolerate repeats. With A on
    // screen and B just queued, A is still the one shown and nothing is presented twice.
    if (!shown || promptOnScreen_ == shown->id) return;
    if (!environment_.prompts) return;  // stays pending until its caller is cancelled
    // Copied because shown refers into the queue, which finish changes.
    const Uuid id = shown->id;
    // With no window, the request ends as cancelled. finish calls back into this method, so
    // further waiting requests are ended the same way, one after another, while no window appears.
    if (!environment_.prompts->canPresent()) {
        finish(id);
        return;
    }
    // Recorded before the sheet is presented, so an answer or another request arriving during that
    // call already finds it marked.
    promptOnScreen_ = id;
    std::weak_ptr<UserSourceTrustStore> weak = weak_from_this();
    environment_.prompts->present(presentTrustPrompt(*shown), [weak, id](bool approved, bool addToTrusted) {
        if (const auto store = weak.lock()) store->handleResponse(id, approved, addToTrusted);
    });
}

void UserSourceTrustStore::handleResponse(const Uuid& requestID, bool approved, bool addToTrusted) {
    const auto& pending = queue_.pending();
    // Looked up by id among the pending requests, since a sheet may answer after its caller was
    // cancelled; such a late answer changes nothing.
    const auto found = std::ranges::find_if(pending, [&](const auto& entry) { return entry.request.id == requestID; });
    if (found == pending.end()) return;
    // Cleared before finish can run, which would otherwise try to dismiss a sheet that has already
    // ended.
    if (promptOnScreen_ == requestID) promptOnScreen_.reset();
    if (!approved) {
        finish(requestID);
        return;
    }
    // Copied before saving, because found points into the queue and the signals sent by save may
    // reach code that changes it.
    const UserDownloadTrustRequest request = found->request;
    // A scope already listed is not added again, and its entry keeps its id and unattended flag.
    if (addToTrusted &&
        std::ranges::none_of(sources_, [&](const UserTrustedSource& source) { return source.scope == request.scope; })) {
        std::vector<UserTrustedSource> extended = sources_;
        extended.push_back(UserTrustedSource{Uuid::random(), request.scope, request.appName, environment_.wallClock(), false});
        // If the source can't be stored, the approval is dropped too and the caller gets a
        // cancellation, even though the user agreed to the download.
        if (!save(allowsUnattended_, extended)) {
            finish(requestID);
            return;
        }
    }
    // A grant from the prompt never names a trusted source, also when one was just added.
    const double expiresAt = environment_.wallClock() + kGrantLifetime;
    // resolve answers whichever request is shown, so it is used only when that is the one being
    // answered. Otherwise this request ends without a grant, so the approval can't land on a
    // different download.
    if (queue_.shown() && queue_.shown()->id == requestID) {
        queue_.resolve(true, [&](const UserDownloadTrustRequest& shown) {
            return UserDownloadTrustGrant{shown, std::nullopt, expiresAt};
        });
    } else {
        finish(requestID);
    }
    showNextRequest();
}

void UserSourceTrustStore::finish(const Uuid& requestID) {
    // Ending a request that is merely waiting must leave another request's sheet alone; only its
    // own sheet is dismissed.
    const bool onScreen = promptOnScreen_ == requestID;
    if (onScreen) promptOnScreen_.reset();
    // Out of the queue first, so the answer of the sheet ended below finds nothing to answer.
    queue_.cancel(requestID);
    if (onScreen && environment_.prompts) environment_.prompts->dismiss();
    showNextRequest();
}

UserSourceTrustPrompt UserSourceTrustStore::presentTrustPrompt(const UserDownloadTrustRequest& request) {
    UserSourceTrustPrompt prompt;
    prompt.requestID = request.id;
    prompt.messageText = "Trust this download for " + request.appName + "?";
    prompt.informativeText =
        "This app has no verified Apple publisher identity. Only continue if you trust the source. Approval applies "
        "to this exact download; it does not verify the publisher.";
    const std::string& digest = request.archiveSHA256;
    // The 64-character digest is split into its first and last 32 characters, one line each, for
    // comparison by eye.
    prompt.details = "Version: " + request.version + "\nSource: " + request.scope.origin +
                     "\nFile: " + request.downloadURL.lastPathComponent() + "\nSHA-256:\n" +
                     graphemePrefix(digest, 32) + "\n" + trailingCharacters(32, digest);
    prompt.checkBoxTitle = "Add this app and source to Trusted Sources";
    prompt.note = "Future updates still ask for approval. You can allow unattended installs in Settings \u2192 Apps.";
    return prompt;
}

// ---- checks of a grant ----

std::expected<void, UserDownloadTrustError> UserSourceTrustStore::isGrantValid(const UserDownloadTrustGrant& grant) const {
    // The end is exclusive: a grant expiring at 1600 is already refused when the clock reads 1600.
    if (grant.expiresAt <= environment_.wallClock()) return std::unexpected(UserDownloadTrustError::expiredOrRevoked);
    // A grant from the prompt depends on time alone. Removing a source or turning off the switch
    // doesn't end it early.
    if (!grant.trustedSourceID) return {};
    if (allowsUnattended_) {
        for (const UserTrustedSource& source : sources_) {
            // The id is compared as well as the scope. A source removed and added again gets a new
            // random id, so a silent grant issued under the old entry stays revoked.
            if (source.id == *grant.trustedSourceID && source.scope == grant.request.scope && source.allowsUnattended)
                return {};
        }
    }
    return std::unexpected(UserDownloadTrustError::expiredOrRevoked);
}

std::expected<void, UserDownloadTrustError> UserSourceTrustStore::checkGrant(
    const std::weak_ptr<UserSourceTrustStore>& store, const UserDownloadTrustGrant& grant) {
    const auto revoked = std::unexpected(UserDownloadTrustError::expiredOrRevoked);
    MainExecutor* main = nullptr;
    if (const auto alive = store.lock()) main = &alive->environment_.main;
    if (!main) return revoked;
    try {
        return main->invoke([&store, &grant]() -> std::expected<void, UserDownloadTrustError> {
            // Locked again on the main thread, because the store may have gone between the first
            // look and this task running.
            const auto alive = store.lock();
            if (!alive) return std::unexpected(UserDownloadTrustError::expiredOrRevoked);
            return alive->isGrantValid(grant);
        });
    } catch (const std::future_error&) {
        return revoked;  // the main thread dropped the task (the program is ending)
    }
}

std::expected<ApplicationTrustProfile, UserDownloadTrustError> UserSourceTrustStore::verifyGrantedDigests(
    const ApplicationTrustProfile& profile, const UserDownloadTrustRequest& request) {
    const auto changed = std::unexpected(UserDownloadTrustError::bytesChanged);
    // User approval stands in for missing evidence and never adds to existing evidence: a profile
    // that already has some is refused.
    if (!profile.sourceEvidence.authentication.empty()) return changed;
    using Case = InstalledCodeIdentity::Case;
    const Case identity = profile.installedCodeIdentity.kind;
    // Limited to installed code that is ad hoc signed, signed by someone other than Apple's chain,
    // or unsigned. Other identities can't be handled by asking the user.
    if (identity != Case::adHoc && identity != Case::nonAppleSigned && identity != Case::unsignedCode) return changed;
    // Ties the request to this candidate, source, application and path, so an approval for one
    // installation can't be used for another.
    if (request.candidateFingerprint != profile.candidateFingerprint || request.scope.source != profile.source ||
        request.scope.bundleIdentifier != profile.expectedBundleIdentifier ||
        request.scope.targetPath != profile.installedFingerprint.canonicalPath)
        return changed;
    // The digests are later compared as text, so upper-case or shortened forms are refused here
    // rather than failing to match afterwards.
    if (!isLowerHexSHA256(request.archiveSHA256) || !isLowerHexSHA256(request.stagedSHA256) ||
        !isLowerHexSHA256(request.installedSHA256))
        return changed;
    // Works on a copy; the caller's profile stays without evidence.
    ApplicationTrustProfile approved = profile;
    approved.sourceEvidence.declaresUnauthenticatedMetadata = true;
    approved.sourceEvidence.authentication = {AcceptedSourceAuthentication::userApprovedArtifact(
        request.archiveSHA256, request.stagedSHA256, request.installedSHA256)};
    return approved;
}

std::expected<void, ReplacementValidationError> UserSourceTrustStore::revalidateApprovedArtifact(
    const std::filesystem::path& stagedBundle, const ApplicationTrustProfile& profile) {
    for (const AcceptedSourceAuthentication& item : profile.sourceEvidence.authentication) {
        if (item.kind != AcceptedSourceAuthentication::Kind::userApprovedArtifact) continue;
        // Hashed afresh on each call, so a bundle altered since approval is noticed. A profile
        // without a user-approved item passes without any hashing, and a hashing failure is
        // reported separately from changed bytes.
        auto digest = artifactContentSHA256(stagedBundle);
        if (!digest) return std::unexpected(ReplacementValidationError(ArtifactContentDigestFailure{digest.error().message}));
        if (*digest != item.stagedSHA256) return std::unexpected(ReplacementValidationError(UserDownloadTrustError::bytesChanged));
    }
    return {};
}

std::optional<std::string> userApprovedDigests(const ApplicationTrustProfile& profile) {
    // Returns the first match; a profile made by verifyGrantedDigests holds exactly one such item.
    for (const AcceptedSourceAuthentication& item : profile.sourceEvidence.authentication) {
        if (item.kind == AcceptedSourceAuthentication::Kind::userApprovedArtifact) return item.installedSHA256;
    }
    return std::nullopt;
}

}  // namespace tandrel
