#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/JsonError.h"
#include "base/MainExecutor.h"
#include "base/Observable.h"
#include "base/Url.h"
#include "base/Uuid.h"
#include "model/AuthorizationReviewQueue.h"
#include "model/SourceExecutionPlan.h"
#include "model/TypedPlanHosts.h"
#include "platform/KeychainStore.h"
#include "trust/ApplicationTrustProfile.h"
#include "trust/StrictAppleCodeSignatureValidator.h"

namespace tandrel {

// One download source of one installed application. Two scopes are the same source only when all
// five texts are equal.
struct UserTrustedSourceScope {
    SourceIdentifier source;        // "github" or "custom"
    std::string bundleIdentifier;   // as the trust profile expects it
    std::string targetPath;         // canonical path of the installed bundle
    std::string origin;             // the repository's web address (lower case), or the rule's metadata address
    std::string downloadHost;       // lower case

    auto operator<=>(const UserTrustedSourceScope&) const = default;

    // The scope of a download whose installed application has no verified publisher: a ZIP or disk
    // image at a strict https address, from a GitHub release (`hosts.gitHubWebHost`) or a custom
    // rule. None when the plan does not belong to the profile or any condition fails.
    static std::optional<UserTrustedSourceScope> make(const ArtifactExecutionPlan& plan,
                                                      const ApplicationTrustProfile& profile,
                                                      const TypedPlanHosts& hosts);

    void toJson(JsonWriter& writer) const;
    static std::expected<UserTrustedSourceScope, JsonError> fromJson(const JsonReader& reader);
};

// https, a host, no user, password, explicit port, query or fragment, no ".." component and no
// backslash in the path.
bool isStrictScopeURL(const Url& url);

// A source the user trusts. `allowsUnattended` is set only in Settings, never by the prompt.
struct UserTrustedSource {
    Uuid id;
    UserTrustedSourceScope scope;
    std::string appName;
    double trustedAt = 0;  // seconds since 1970; stored as seconds since 2001
    bool allowsUnattended = false;

    bool operator==(const UserTrustedSource&) const = default;

    void toJson(JsonWriter& writer) const;
    static std::expected<UserTrustedSource, JsonError> fromJson(const JsonReader& reader);
};

// One exact download the user is asked to approve.
struct UserDownloadTrustRequest {
    Uuid id;
    Uuid operationID;
    UpdateCandidateFingerprint candidateFingerprint;
    UserTrustedSourceScope scope;
    std::string appName;
    std::string version;
    Url downloadURL;
    std::string archiveSHA256;    // of the downloaded file
    std::string stagedSHA256;     // content digest of the staged bundle
    std::string installedSHA256;  // content digest of the installed bundle

    bool operator==(const UserDownloadTrustRequest&) const = default;

    // SHA-256 of a file read in chunks of at most 1 MiB (constant memory), lower-case hex.
    static std::expected<std::string, CryptoError> fileSHA256(const std::filesystem::path& file);
};

// An approval of one download, usable while `expiresAt` lies in the future.
struct UserDownloadTrustGrant {
    UserDownloadTrustRequest request;
    std::optional<Uuid> trustedSourceID;  // the trusted source that approved it without a prompt
    double expiresAt = 0;                 // seconds since 1970

    bool operator==(const UserDownloadTrustGrant&) const = default;
};

// The last `count` characters of the text (user-perceived characters), or all of it.
std::string trailingCharacters(std::size_t count, std::string_view text);

// Why a download approval gave no grant: the store's refusal, or the caller's cancellation
// (the user's "Cancel", no window, a failed save of the new source, or the calling task stopped).
struct UserDownloadTrustRefusal {
    std::optional<UserDownloadTrustError> error;  // none: cancelled
    bool cancelled() const { return !error.has_value(); }
    std::string description() const;
    bool operator==(const UserDownloadTrustRefusal&) const = default;
};

// The approval prompt's content, as the window shows it.
struct UserSourceTrustPrompt {
    Uuid requestID;
    std::string messageText;      // "Trust this download for <app>?"
    std::string informativeText;
    std::string details;          // Version, Source, File and the SHA-256 over two lines
    std::string checkBoxTitle;    // "Add this app and source to Trusted Sources", initially off
    std::string note;
    std::string approveTitle = "Trust and Install";  // no key equivalent
    std::string cancelTitle = "Cancel";              // Return and Escape decline

    bool operator==(const UserSourceTrustPrompt&) const = default;
};

// Shows the approval prompt as a sheet on the application's key window, or else its main window.
// Main thread only.
class UserSourceTrustPrompting {
public:
    virtual ~UserSourceTrustPrompting() = default;
    // Whether a key or main window is there to carry the sheet.
    virtual bool canPresent() const = 0;
    // Shows the sheet; `answered` is called once when the sheet ends (approved: "Trust and
    // Install" was chosen; addToTrusted: the check box was on).
    virtual void present(const UserSourceTrustPrompt& prompt,
                         std::function<void(bool approved, bool addToTrusted)> answered) = 0;
    // Ends the sheet on screen without approval (its answer is then ignored).
    virtual void dismiss() = 0;
};

// The user's trusted download sources and their approvals of single downloads. Confined to the
// main thread: it loads its state from one keychain item when made, publishes it to Settings and
// writes every change back. A marker file written before each write and removed after it makes an
// incomplete save pause unattended installs at the next start. The store on disk is the truth: a
// failed save changes nothing that is published except switching unattended installs off.
class UserSourceTrustStore : public std::enable_shared_from_this<UserSourceTrustStore> {
public:
    static constexpr std::string_view kKeychainService = "com.tandrel.user-source-trust";
    static constexpr std::string_view kKeychainAccount = "v1";
    static constexpr std::string_view kPauseFileName = "UserSourceTrust.paused";
    static constexpr std::string_view kReadFailedMessage =
        "Saved source trust couldn't be read. Unattended installs from these sources are paused.";
    static constexpr std::string_view kIncompleteSaveMessage =
        "A source-trust change wasn't saved completely. Unattended installs are paused. Review your sources and save "
        "your settings again.";
    static constexpr double kGrantLifetime = 600;

    // The persisted state: the master switch and the sources in the order they were added.
    struct State {
        bool allowsUnattended = false;
        std::vector<UserTrustedSource> sources;

        bool operator==(const State&) const = default;
        void toJson(JsonWriter& writer) const;
        static std::expected<State, JsonError> fromJson(const JsonReader& reader);
    };

    // Read: the stored JSON text, none when nothing is stored. Write: stores the text. Errors are
    // sentences for the log only; the store shows its own.
    using Read = std::function<std::expected<std::optional<std::string>, std::string>()>;
    using Write = std::function<std::expected<void, std::string>(std::string_view)>;

    struct Environment {
        MainExecutor& main;
        std::function<double()> wallClock;          // seconds since 1970
        UserSourceTrustPrompting* prompts = nullptr;  // none: requests stay pending until cancelled
    };

    enum class Field { sources, allowsUnattended, pendingRequest, errorMessage };
    Signal<Field> didChange;

    // Loads the state (main thread). No marker path: no marker is kept.
    static std::shared_ptr<UserSourceTrustStore> make(Environment environment, Read read, Write write,
                                                      std::optional<std::filesystem::path> pauseFile);
    // Read and write over the item "com.tandrel.user-source-trust" / "v1" of the key store, which
    // must outlive the functions.
    static Read keychainRead(KeychainItemStoring& items);
    static Write keychainWrite(KeychainItemStoring& items);

    const std::vector<UserTrustedSource>& sources() const { return sources_; }
    bool allowsUnattended() const { return allowsUnattended_; }
    const std::optional<UserDownloadTrustRequest>& pendingRequest() const { return queue_.shown(); }
    // The approval requests waiting for an answer, the one shown included.
    std::size_t queuedRequestCount() const { return queue_.pending().size(); }
    const std::optional<std::string>& errorMessage() const { return errorMessage_; }
    bool presentsAlerts() const { return environment_.prompts != nullptr; }

    // Stores the switch and the whole list, then publishes them: true when both happened. On a
    // failure unattended installs are switched off, the storage message is shown and the list
    // stays as it was; a marker written stays on disk.
    bool save(bool allowsUnattended, const std::vector<UserTrustedSource>& sources);
    // Sets one source's unattended flag and saves; an unknown id changes and saves nothing.
    void setAllowsUnattended(const Uuid& id, bool allowsUnattended);
    // Removes every source with the id and saves (also when none matched). When the save fails
    // the source stays listed: the stored state still trusts it.
    void removeSource(const Uuid& id);

    // Approves one download, from a background thread (never the main thread): silently when
    // unattended installs are on and exactly this source is trusted for them; else, when
    // `interactive`, through the prompt, one at a time in arrival order; else needsApproval.
    // A stop of the calling task, the user's "Cancel", no window or a failed save of a new source
    // end it cancelled.
    static std::expected<UserDownloadTrustGrant, UserDownloadTrustRefusal> authorize(
        const std::weak_ptr<UserSourceTrustStore>& store, const UserDownloadTrustRequest& request, bool interactive,
        std::stop_token stop);

    // The prompt's content for a request.
    static UserSourceTrustPrompt presentTrustPrompt(const UserDownloadTrustRequest& request);
    // The sheet's answer for a request (ignored when the request is no longer queued). Main thread.
    void handleResponse(const Uuid& requestID, bool approved, bool addToTrusted);
    // Ends a queued request with no grant (its caller gets a cancellation). Main thread.
    void finish(const Uuid& requestID);

    // Before use and during installation. Grant validity: before `expiresAt`, and a silent grant's
    // source still trusted for unattended installs with the same scope (main thread).
    std::expected<void, UserDownloadTrustError> isGrantValid(const UserDownloadTrustGrant& grant) const;
    // isGrantValid from a background thread (never the main thread): asked on the main thread; a
    // store that is gone holds no grant (expiredOrRevoked).
    static std::expected<void, UserDownloadTrustError> checkGrant(const std::weak_ptr<UserSourceTrustStore>& store,
                                                                  const UserDownloadTrustGrant& grant);
    // The profile whose only accepted evidence is the approved artifact; bytesChanged when the
    // grant does not fit the profile. Any thread.
    static std::expected<ApplicationTrustProfile, UserDownloadTrustError> verifyGrantedDigests(
        const ApplicationTrustProfile& profile, const UserDownloadTrustRequest& request);
    // Re-hashes the staged bundle against every approved staged digest of the profile. Any thread.
    static std::expected<void, ReplacementValidationError> revalidateApprovedArtifact(
        const std::filesystem::path& stagedBundle, const ApplicationTrustProfile& profile);

private:
    UserSourceTrustStore(Environment environment, Read read, Write write, std::optional<std::filesystem::path> pauseFile);
    void load();
    void enqueue(UserDownloadTrustRequest request,
                 std::shared_ptr<ReviewWaiter<UserDownloadTrustGrant>> continuation, bool cancelled);
    void showNextRequest();
    std::optional<UserDownloadTrustGrant> silentGrant(const UserDownloadTrustRequest& request) const;
    void setErrorMessage(std::optional<std::string> message);
    void setAllowsUnattendedPublished(bool value);
    void setSourcesPublished(std::vector<UserTrustedSource> sources);

    Environment environment_;
    Read read_;
    Write write_;
    std::optional<std::filesystem::path> pauseFile_;
    std::vector<UserTrustedSource> sources_;
    bool allowsUnattended_ = false;
    std::optional<std::string> errorMessage_;
    AuthorizationReviewQueue<UserDownloadTrustRequest, UserDownloadTrustGrant> queue_;
    std::optional<Uuid> promptOnScreen_;
};

// The installed bundle's approved content digest of a profile made by verifyGrantedDigests; none
// when the profile has no user-approved artifact.
std::optional<std::string> userApprovedDigests(const ApplicationTrustProfile& profile);

}  // namespace tandrel
