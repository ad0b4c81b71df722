/*
 * Checks a signed release channel for a newer build, downloads its disk image, has it installed
 * and hands over to a relauncher. A check fetches the channel pointer, then the manifest and its
 * signature, and offers a candidate only after the signature and release checks pass; an install
 * runs that whole path again before it downloads. Progress and errors live in one state record
 * guarded by mutex_, and changes to it are announced by field through the main executor. Periodic
 * checks run on a timer thread guarded by the separate timerMutex_. The calls block, so they
 * belong on background threads.
 */
#include "selfupdate/SelfUpdateService.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <future>
#include <system_error>

#include "base/ThreadPriority.h"
#include "base/Clock.h"
#include "base/Crypto.h"
#include "base/Dates.h"
#include "base/FileDescriptor.h"
#include "base/Log.h"
#include "base/MainExecutor.h"
#include "base/PropertyList.h"
#include "base/Text.h"
#include "platform/UserDefaults.h"

#ifndef TANDREL_SELF_UPDATE_STORAGE_HOST
// The build may define each of these values; the one given here applies only when it does not.
#define TANDREL_SELF_UPDATE_STORAGE_HOST "releases.tandrel.invalid"
#endif
#ifndef TANDREL_SELF_UPDATE_STABLE_KEY
#define TANDREL_SELF_UPDATE_STABLE_KEY ""
#endif
#ifndef TANDREL_SELF_UPDATE_BETA_KEY
#define TANDREL_SELF_UPDATE_BETA_KEY ""
#endif
#ifndef TANDREL_SELF_UPDATE_VERSION
#define TANDREL_SELF_UPDATE_VERSION "0.0.0"
#endif
#ifndef TANDREL_BUILD_NUMBER
#define TANDREL_BUILD_NUMBER "0"
#endif
#ifndef TANDREL_SELF_UPDATE_MACOS_VERSION
#define TANDREL_SELF_UPDATE_MACOS_VERSION "14.0.0"
#endif

namespace tandrel {

namespace {

constexpr std::string_view kCategory = "SelfUpdate";
constexpr std::string_view kMetadataFailure = "Signed release metadata could not be fetched safely";

void log(UpdateLogLevel level, const std::string& message) { writeLog(message, level, kCategory); }

SelfUpdateFailure signedReleaseFailure(SelfUpdateSignedReleaseError::Kind kind) {
    return SelfUpdateSignedReleaseError(kind);
}

SelfUpdateFailure systemFailure(const std::string& message) { return SelfUpdateSystemError{message}; }

}  // namespace

// Host, trust roots, versions and channel are fixed at compile time; only the system version needs
// parsing here.
SelfUpdateDeployment SelfUpdateDeployment::builtIn() {
    SelfUpdateDeployment deployment{
        TANDREL_SELF_UPDATE_STORAGE_HOST,
        SelfUpdateVerification::TrustRootKeys::fromBase64(TANDREL_SELF_UPDATE_STABLE_KEY, TANDREL_SELF_UPDATE_BETA_KEY),
        SelfUpdateChannel::stable,
        TANDREL_SELF_UPDATE_VERSION, TANDREL_BUILD_NUMBER, OperatingSystemVersion{}};
    const auto parts = splitNonEmpty(TANDREL_SELF_UPDATE_MACOS_VERSION, '.');
    int* fields[] = {&deployment.systemVersion.major, &deployment.systemVersion.minor, &deployment.systemVersion.patch};
    for (std::size_t i = 0; i < parts.size() && i < 3; ++i)
        std::from_chars(parts[i].data(), parts[i].data() + parts[i].size(), *fields[i]);
    return deployment;
}

// Recognises a bundle by the shape of the path alone: /Applications/X.app/Contents/MacOS/X yields
// /Applications/X.app. For any other layout the fallback version and build stand and bundleURL
// stays empty, which the rest of the code reads as "not running from a bundle".
SelfUpdateRunningApplication SelfUpdateRunningApplication::of(const std::filesystem::path& executable,
                                                              const std::string& fallbackVersion,
                                                              const std::string& fallbackBuild) {
    SelfUpdateRunningApplication running{fallbackVersion, fallbackBuild, {}};
    const std::filesystem::path macOS = executable.parent_path();
    const std::filesystem::path contents = macOS.parent_path();
    const std::filesystem::path bundle = contents.parent_path();
    if (macOS.filename() != "MacOS" || contents.filename() != "Contents" || bundle.extension() != ".app") return running;
    running.bundleURL = bundle;
    return running.reread();
}

// Returns a fresh copy read from Info.plist on disk, so it can differ from what the process was
// started with once the bundle has been replaced. Inside a bundle a missing file or key gives
// "0.0.0" and "0", not the fallbacks passed to of().
SelfUpdateRunningApplication SelfUpdateRunningApplication::reread() const {
    SelfUpdateRunningApplication running = *this;
    if (bundleURL.empty()) return running;
    const auto plist = readPropertyListFile(bundleURL / "Contents" / "Info.plist");
    const std::string* version = plist ? plist->stringAt("CFBundleShortVersionString") : nullptr;
    const std::string* build = plist ? plist->stringAt("CFBundleVersion") : nullptr;
    running.version = version ? *version : "0.0.0";
    running.build = build ? *build : "0";
    return running;
}

// An empty path, an unreadable Info.plist, a missing key and an unknown channel name all give
// nullopt, so the caller has to choose the channel for those cases and cannot tell them apart.
std::optional<SelfUpdateChannel> selfUpdateChannelOfBundle(const std::filesystem::path& bundle) {
    if (bundle.empty()) return std::nullopt;
    const auto plist = readPropertyListFile(bundle / "Contents" / "Info.plist");
    if (!plist) return std::nullopt;
    const std::string* channel = plist->stringAt("TandrelSelfUpdateChannel");
    if (!channel) return std::nullopt;
    return selfUpdateChannelFromRaw(*channel);
}

SelfUpdateRunningApplication SelfUpdateRunningApplication::current(const std::string& fallbackVersion,
                                                                   const std::string& fallbackBuild) {
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    // When the link cannot be read, the fallbacks are returned with an empty bundle path, just as
    // for an executable outside a bundle.
    if (error) return {fallbackVersion, fallbackBuild, {}};
    return of(executable, fallbackVersion, fallbackBuild);
}

// Only these three callables get a default. terminateApplication is tested where it is used; the
// clock, HTTP client, main executor, user defaults, installer and relauncher are used without a
// test, so the caller must supply them.
SelfUpdateService::SelfUpdateService(SelfUpdateServiceDependencies dependencies)
    : dependencies_(std::move(dependencies)) {
    if (!dependencies_.now) dependencies_.now = [] { return nowSince1970(); };
    if (!dependencies_.runningApplication) dependencies_.runningApplication = [] { return SelfUpdateRunningApplication{}; };
    if (!dependencies_.installPolicy) dependencies_.installPolicy = [] { return SelfUpdatePolicyDecision{}; };
}

// The timer thread works on this object, so it has to be stopped and joined while the members
// still exist.
SelfUpdateService::~SelfUpdateService() { stopAllChecks(); }

// Returns a copy, so the caller sees one consistent moment and holds no lock while using it.
SelfUpdateService::State SelfUpdateService::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

// The change runs with mutex_ held: keep it short and do not call state() or update() from it,
// since both take the same mutex. The announcement follows after the lock is released, so a
// listener may call state(). The caller must name the changed fields itself; nothing compares the
// old and new state.
void SelfUpdateService::update(const std::function<void(State&)>& change, std::initializer_list<Field> fields) {
    {
        std::lock_guard lock(mutex_);
        change(state_);
    }
    announce(fields);
}

void SelfUpdateService::announce(std::initializer_list<Field> fields) {
    // Copied because the array behind an initializer_list ends with the calling expression, while
    // the posted task may run later.
    std::vector<Field> changedFields(fields);
    // A weak reference lets a task that is still queued when the service is gone do nothing.
    // Listeners receive only the field, not its value, and read the current value through state().
    std::weak_ptr<Signal<Field>> signal = changed_;
    dependencies_.mainExecutor->post([signal, changedFields] {
        if (auto live = signal.lock())
            for (Field field : changedFields) live->emit(field);
    });
}

std::optional<Url> SelfUpdateService::channelPointerURL() const {
    return Url::parse("https://" + dependencies_.deployment.storageHost + "/storage/v1/object/public/tandrel-releases/channels/" +
                      std::string(rawValue(channel())) + "/latest.json");
}

// The key contains the channel, so the sequence numbers of stable and beta are remembered apart
// and never compared with each other.
std::string SelfUpdateService::lastAcceptedSequenceKey() const {
    return "selfUpdate.lastAcceptedSequence." + std::string(rawValue(channel()));
}

// A missing value, one that is not an integer, and zero or a negative number all count as 0,
// meaning that no release has been accepted on this channel yet.
std::uint64_t SelfUpdateService::lastAcceptedSequence() const {
    auto value = dependencies_.userDefaults->object(lastAcceptedSequenceKey());
    if (!value) return 0;
    auto number = value->asInteger();
    return number && *number > 0 ? static_cast<std::uint64_t>(*number) : 0;
}

void SelfUpdateService::setAutoInstallEnabled(bool enabled) {
    std::lock_guard lock(mutex_);
    autoInstallEnabled_ = enabled;
}

// Fetches one small document into memory. A body over the cap and a status outside 200 to 299 give
// the same fixed message, while other transport errors keep their own description.
SelfUpdateResult<std::string> SelfUpdateService::fetchSignedMetadata(const Url& url, std::size_t maxBytes,
                                                                     std::stop_token stop) const {
    HttpRequest request;
    request.url = url.absoluteString();
    // no-cache makes caches on the way ask the server again; latest.json changes its content under
    // an unchanged URL, and a cached copy would hide a new release.
    request.headers = {{"User-Agent", "Tandrel-SelfUpdate"}, {"Cache-Control", "no-cache"}};
    request.idleTimeout = std::chrono::seconds(15);
    request.totalTimeout = std::chrono::seconds(60);
    // The transfer stops as soon as the body passes the cap; nothing above it is kept.
    request.maxBodyBytes = maxBytes;
    request.redirectPolicy = RedirectPolicy::httpsOnly(maxRedirectHops);
    auto response = dependencies_.http->send(request, stop);
    const auto unsafe = SelfUpdateFailure(SelfUpdateError{SelfUpdateError::Kind::downloadFailed, std::string(kMetadataFailure)});
    if (!response) {
        if (response.error().kind == HttpError::Kind::bodyTooLarge) return std::unexpected(unsafe);
        return std::unexpected(systemFailure(response.error().description()));
    }
    // The size is tested here as well, so the cap holds for the result whatever the HTTP client
    // did with maxBodyBytes.
    if (response->status < 200 || response->status > 299 || response->body.size() > maxBytes) return std::unexpected(unsafe);
    return std::move(response->body);
}

// One complete pass from pointer to candidate, without retries. The order matters: the pointer is
// validated before its URLs are fetched, and the manifest's signature is verified before
// verifyRelease acts on its fields. An empty optional is a success and means that the installed
// release is the current one.
SelfUpdateResult<std::optional<SelfUpdateVerifiedCandidate>> SelfUpdateService::fetchAndVerify(const Url& pointerURL,
                                                                                              std::stop_token stop) {
    const std::string& host = dependencies_.deployment.storageHost;
    auto pointerBytes = fetchSignedMetadata(pointerURL, pointerMaxBytes, stop);
    if (!pointerBytes) return std::unexpected(pointerBytes.error());
    auto pointer = SelfUpdateChannelPointer::validate(*pointerBytes, channel(), host);
    if (!pointer) return std::unexpected(SelfUpdateFailure(pointer.error()));

    // The signature is fetched beside the manifest; when the manifest fails it is stopped.
    std::stop_source signatureStop;
    // The signature has its own stop source so that it can be ended alone; this callback passes a
    // stop from the caller on to it.
    std::stop_callback forward(stop, [&] { signatureStop.request_stop(); });
    auto signatureTask = std::async(std::launch::async, [this, url = pointer->signatureURL, token = signatureStop.get_token()] {
        return fetchSignedMetadata(url, signatureMaxBytes, token);
    });
    auto manifestBytes = fetchSignedMetadata(pointer->manifestURL, manifestMaxBytes, stop);
    if (!manifestBytes) {
        // The task uses this object and is waited for in any case, so stopping it first keeps a
        // failed manifest from costing the full time of the signature transfer.
        signatureStop.request_stop();
        signatureTask.wait();
        return std::unexpected(manifestBytes.error());
    }
    auto signatureBytes = signatureTask.get();
    if (!signatureBytes) return std::unexpected(signatureBytes.error());

    auto manifest = SelfUpdateVerification::verifyManifestSignature(*manifestBytes, *signatureBytes, channel(),
                                                                    dependencies_.now(),
                                                                    dependencies_.deployment.trustRoots);
    if (!manifest) return std::unexpected(manifest.error());
    // Asked on each pass, so the comparison uses the version the callback reports now, not one
    // remembered from an earlier check.
    const auto running = dependencies_.runningApplication();
    return SelfUpdateVerification::verifyRelease(*pointer, *manifest, running.version, running.build,
                                                 lastAcceptedSequence(), dependencies_.operatingSystemVersion, host);
}

// Runs a check to its end on the calling thread, including an automatic install. A background
// check logs its failure but leaves it out of the state, so the user is not shown an error for
// something they did not ask for. A failed check also leaves an update found earlier on offer.
void SelfUpdateService::checkForUpdates(bool background, std::stop_token stop) {
    {
        // The single-flight test and the flag in one step: of two callers, one checks.
        std::lock_guard lock(mutex_);
        if (state_.isChecking) return;
        state_.isChecking = true;
        state_.error.reset();
    }
    announce({Field::isChecking, Field::error});
    auto pointerURL = channelPointerURL();
    if (!pointerURL) {
        update([&](State& s) {
            if (!background) s.error = "Invalid URL";
            s.isChecking = false;
        }, {Field::error, Field::isChecking});
        return;
    }
    SelfUpdateResult<std::optional<SelfUpdateVerifiedCandidate>> result;
    for (int attempt = 1;; ++attempt) {
        result = fetchAndVerify(*pointerURL, stop);
        // Any failure is retried, a refused signature as well as a network error. The pauses are 1
        // << 0 = 1 second and 1 << 1 = 2 seconds, and the third failure leaves the loop without
        // another pause.
        if (result || attempt == 3) break;
        const int delay = 1 << (attempt - 1);
        log(UpdateLogLevel::debug, "Self-update check attempt " + std::to_string(attempt) + " failed, retrying in " +
                                       std::to_string(delay) + "s\u2026");
        dependencies_.clock->sleepFor(delay, stop);
    }
    if (!result) {
        const std::string description = describe(result.error());
        log(UpdateLogLevel::warning, "Self-update check failed after 3 attempts: " + description);
        update([&](State& s) {
            if (!background) s.error = description;
            s.isChecking = false;
        }, {Field::error, Field::isChecking});
        return;
    }
    const auto running = dependencies_.runningApplication();
    if (!*result) {
        // Both are cleared together, so an offer from an earlier check does not outlive the
        // release it described.
        update([](State& s) { s.verifiedCandidate.reset(), s.updateAvailable.reset(); }, {Field::updateAvailable});
        if (!background) log(UpdateLogLevel::debug, "No signed self-update available (current: " + running.version + ")");
    } else {
        const auto release = TandrelRelease::fromManifest((*result)->manifest);
        update([&](State& s) { s.verifiedCandidate = **result, s.updateAvailable = release; }, {Field::updateAvailable});
        log(UpdateLogLevel::info, "Verified signed self-update available: " + release.tag_name + " (current: " +
                                      running.version + ")");
        bool install = false;
        {
            // Only a first look: the lock is released before the call, and downloadAndInstall
            // tests installState again and claims it in one step.
            std::lock_guard lock(mutex_);
            install = autoInstallEnabled_ && state_.installState == InstallState::idle;
        }
        // isChecking stays set until this returns, which keeps other checks out during an
        // automatic install.
        if (install) downloadAndInstall(release, stop);
    }
    update([](State& s) { s.isChecking = false; }, {Field::isChecking});
}

// Starts a new period and ends the previous one. The returned token identifies the period and is
// meant for runFirstCheckThenSchedule; a later beginChecks or cancelPeriodicCheck stops it, and a
// first check still running then schedules no timer.
std::stop_token SelfUpdateService::beginChecks() {
    std::lock_guard lock(timerMutex_);
    checksPeriod_.request_stop();
    retireTimer();
    checksPeriod_ = std::stop_source();
    return checksPeriod_.get_token();
}

// The two tokens do different work: stop ends the check itself, while period only decides whether
// a check may begin and a timer may follow. A check already running goes on when its period ends.
void SelfUpdateService::runFirstCheckThenSchedule(std::stop_token period, std::stop_token stop) {
    if (period.stop_requested()) return;
    checkForUpdates(true, stop);
    if (!stop.stop_requested()) schedulePeriodicCheck(period);
}

// The caller must hold timerMutex_. The thread is asked to stop but only set aside, because
// destroying or overwriting a joinable jthread would join it, and that would block under the lock
// or, on the timer's own thread, fail.
void SelfUpdateService::retireTimer() {
    if (!checkTimer_.joinable()) return;
    checkTimer_.request_stop();
    retiredTimers_.push_back(std::move(checkTimer_));
}

void SelfUpdateService::schedulePeriodicCheck(std::stop_token period) {
    std::vector<std::jthread> finished;
    {
        // Decided under the lock cancelPeriodicCheck takes: a period it ended starts nothing.
        std::lock_guard lock(timerMutex_);
        if (period.stop_requested()) return;
        // Leaves checkTimer_ without a thread, so the assignment below has nothing to join.
        retireTimer();
        // A thread cannot join itself, so when this runs on a retired timer its entry stays in the
        // list for a later call. The entries moved out are no longer joinable, and that is how
        // erase_if finds them.
        for (auto& timer : retiredTimers_)
            if (timer.get_id() != std::this_thread::get_id()) finished.push_back(std::move(timer));
        std::erase_if(retiredTimers_, [](const std::jthread& timer) { return !timer.joinable(); });
        checkTimer_ = std::jthread([this](std::stop_token stop) {
            enterBackgroundPriority();
            periodicLoop(stop);
        });
    }
    // Stopped threads are joined here, on the caller's background thread.
    for (auto& timer : finished) timer.join();
}

// Does not wait, so the caller is not held up by a transfer. The timer's token is also the one its
// checks run with, so a check or automatic install in progress on that thread is asked to stop
// too. The thread is joined later by schedulePeriodicCheck or stopAllChecks.
void SelfUpdateService::cancelPeriodicCheck() {
    std::lock_guard lock(timerMutex_);
    checksPeriod_.request_stop();
    retireTimer();
}

void SelfUpdateService::stopAllChecks() {
    std::vector<std::jthread> timers;
    {
        std::lock_guard lock(timerMutex_);
        checksPeriod_.request_stop();
        retireTimer();
        // The threads are taken out under the lock and joined after it is released, so a check
        // that is slow to end does not block other users of timerMutex_.
        timers = std::move(retiredTimers_);
        retiredTimers_.clear();
    }
    for (auto& timer : timers)
        if (timer.get_id() != std::this_thread::get_id()) timer.join();
}

void SelfUpdateService::periodicLoop(std::stop_token stop) {
    // Each cycle waits the full interval after the previous check has finished.
    while (!stop.stop_requested()) {
        dependencies_.clock->sleepFor(checkIntervalSeconds, stop);
        // isChecking is also set while checkForUpdates carries out an automatic install, the case
        // the message names. Waiting here in shorter steps avoids losing a whole interval, because
        // checkForUpdates would return at once.
        while (!stop.stop_requested() && state().isChecking) {
            log(UpdateLogLevel::debug, "Periodic check deferred (install in progress); retrying in 5 min");
            dependencies_.clock->sleepFor(deferredCheckSeconds, stop);
        }
        if (stop.stop_requested()) return;
        checkForUpdates(true, stop);
    }
}

// Fetches and verifies everything anew, as the offer may be hours old when the user accepts it.
// The release must still be the one offered: with the tag "v1.4.0" and a manifest that now says
// 1.5.0 the result is manifestRequired, and so it is when that version is already installed.
SelfUpdateResult<SelfUpdateVerifiedCandidate> SelfUpdateService::revalidateCandidate(const std::string& tag,
                                                                                      std::stop_token stop) {
    auto pointerURL = channelPointerURL();
    if (!pointerURL) return std::unexpected(signedReleaseFailure(SelfUpdateSignedReleaseError::Kind::manifestRequired));
    auto candidate = fetchAndVerify(*pointerURL, stop);
    if (!candidate) return std::unexpected(candidate.error());
    if (!*candidate || "v" + (*candidate)->manifest.version != tag)
        return std::unexpected(signedReleaseFailure(SelfUpdateSignedReleaseError::Kind::manifestRequired));
    return std::move(**candidate);
}

// Moves installState from idle through downloading and installing to relaunching; a failure
// returns it to idle so that another attempt is possible. The release passed in serves only for
// its tag: what is downloaded and installed comes from the candidate verified again here.
void SelfUpdateService::downloadAndInstall(const TandrelRelease& release, std::stop_token stop) {
    {
        std::lock_guard lock(mutex_);
        if (state_.installState != InstallState::idle) return;
        // Taken in the same stretch as the test above, so a second call always finds it.
        state_.installState = InstallState::downloading;
        state_.error.reset();
    }
    // Asked after the state has been claimed, so a refusal has to give it back by setting idle.
    const auto decision = dependencies_.installPolicy();
    if (!decision.allowed) {
        update([&](State& s) { s.installState = InstallState::idle, s.error = decision.reason; },
               {Field::installState, Field::error});
        log(UpdateLogLevel::warning, decision.reason.value_or("Self-update installation paused"));
        return;
    }
    // The state was already changed under the lock above; the empty change only announces it, once
    // the policy has agreed.
    update([](State&) {}, {Field::error, Field::installState});
    log(UpdateLogLevel::info, "Revalidating signed release before self-update");

    // The common exit for failures after the policy check. It resets the progress as well, since a
    // failure can come after the download has reported 1.0.
    auto fail = [&](const SelfUpdateFailure& failure) {
        const std::string description = describe(failure);
        update([&](State& s) {
            s.installState = InstallState::idle, s.isDownloading = false, s.downloadProgress = 0;
            s.error = description;
        }, {Field::installState, Field::isDownloading, Field::downloadProgress, Field::error});
        log(UpdateLogLevel::error, "Self-update failed: " + description);
    };
    auto candidate = revalidateCandidate(release.tag_name, stop);
    if (!candidate) return fail(candidate.error());
    log(UpdateLogLevel::info, "Downloading DMG from: " + candidate->artifact.url.absoluteString());
    update([&](State& s) {
        s.verifiedCandidate = *candidate;
        s.isDownloading = true, s.downloadProgress = 0;
    }, {Field::isDownloading, Field::downloadProgress});

    auto image = downloadArtifact(candidate->artifact, stop);
    if (!image) return fail(image.error());
    // Accepted as soon as the image matched its signed size and digest, before installing.
    (void)dependencies_.userDefaults->setInteger(lastAcceptedSequenceKey(),
                                                static_cast<std::int64_t>(candidate->manifest.sequence));
    log(UpdateLogLevel::info, "Downloaded DMG to: " + image->string());
    update([](State& s) { s.isDownloading = false, s.installState = InstallState::installing; },
           {Field::isDownloading, Field::installState});
    log(UpdateLogLevel::info, "Starting verified installation release=" + candidate->manifest.releaseID);

    // bundleURL is empty when the program does not run from a bundle, so the installer has to
    // handle that case.
    auto installed = dependencies_.installer->install(*image, candidate->manifest,
                                                      dependencies_.runningApplication().bundleURL, stop);
    if (!installed) return fail(installed.error());
    log(UpdateLogLevel::info, "Installed update to: " + installed->applicationURL.string());
    update([](State& s) { s.installState = InstallState::relaunching; }, {Field::installState});
    relaunch(*installed, stop);
}

// Called once the new version is in place. If the handover fails, the state returns to idle with
// the relauncher's error, but the installed update is not undone.
void SelfUpdateService::relaunch(const SelfUpdateInstalledApplication& installed, std::stop_token stop) {
    auto handedOver = dependencies_.relauncher->relaunch(installed);
    if (!handedOver) {
        update([&](State& s) { s.error = handedOver.error(), s.installState = InstallState::idle; },
               {Field::error, Field::installState});
        return;
    }
    // The relauncher is ready and waits for this process to end: ask for the ordinary termination.
    // The state stays "relaunching", so no further installation starts meanwhile.
    dependencies_.clock->sleepFor(terminateDelaySeconds, stop);
    if (stop.stop_requested()) return;
    if (dependencies_.terminateApplication) dependencies_.mainExecutor->post(dependencies_.terminateApplication);
    // The delay already spent is subtracted, so the message below appears stillRunningSeconds
    // after the handover, not later.
    dependencies_.clock->sleepFor(stillRunningSeconds - terminateDelaySeconds, stop);
    if (stop.stop_requested()) return;
    bool stillRelaunching = false;
    {
        std::lock_guard lock(mutex_);
        stillRelaunching = state_.installState == InstallState::relaunching;
    }
    if (stillRelaunching) {
        // Reached only if the process has not ended, for example because quitting was cancelled.
        // Only the error changes; installState stays as it is, so downloadAndInstall keeps
        // refusing until the program is restarted.
        update([](State& s) {
            s.error = "The update is installed and recoverable, but Tandrel is still running. Quit and reopen Tandrel to finish.";
        }, {Field::error});
    }
}

// Streams the image to disk while hashing it, then compares size and digest with the signed
// values. The path is returned only if both match; after a failure a partial file may remain until
// the next call removes it.
SelfUpdateResult<std::filesystem::path> SelfUpdateService::downloadArtifact(const SelfUpdateArtifactManifest& artifact,
                                                                            std::stop_token stop) {
    using Kind = SelfUpdateSignedReleaseError::Kind;
    std::error_code error;
    std::filesystem::create_directories(dependencies_.downloadDirectory, error);
    if (error) return std::unexpected(systemFailure(error.message()));
    const auto destination = dependencies_.downloadDirectory / "Tandrel.dmg";
    // The result is not tested because a leftover that could not be removed makes the O_EXCL open
    // below fail, and that failure is reported.
    std::filesystem::remove_all(destination, error);

    // Set by the callbacks before they return false, as a bool cannot carry the reason for ending
    // the transfer.
    std::optional<SelfUpdateFailure> failure;
    FileDescriptor file;
    Sha256Hasher digest;
    std::string buffer;
    buffer.reserve(flushBytes);
    std::int64_t written = 0;
    std::int64_t reported = 0;
    // Values of zero or below mean that the length is unknown.
    std::int64_t expected = -1;
    // Writes the whole buffer, continuing after short or interrupted writes, and only then hashes
    // and counts it. So digest and written cover the same bytes in the same order; bytes still in
    // the buffer are in neither.
    auto flush = [&]() -> bool {
        const char* data = buffer.data();
        std::size_t left = buffer.size();
        while (left > 0) {
            ssize_t count = ::write(file.get(), data, left);
            if (count < 0 && errno == EINTR) continue;
            if (count < 0) {
                failure = systemFailure(std::strerror(errno));
                return false;
            }
            data += count, left -= static_cast<std::size_t>(count);
        }
        digest.update(ByteView(std::string_view(buffer)));
        written += static_cast<std::int64_t>(buffer.size());
        buffer.clear();
        return true;
    };

    HttpBodyReceiver receiver;
    receiver.onHead = [&](const HttpResponseHead& head) {
        if (head.status < 200 || head.status > 299) {
            failure = SelfUpdateError{SelfUpdateError::Kind::downloadFailed, "HTTP error"};
            return false;
        }
        if (auto length = head.header("Content-Length")) {
            try {
                expected = std::stoll(*length);
            } catch (...) {
                // An unreadable length is no failure: the limit in onBody and the size check at
                // the end do not depend on it.
                expected = -1;
            }
        }
        // Ends a transfer of the wrong size before a file is created.
        if (expected > 0 && expected != artifact.byteCount) {
            failure = signedReleaseFailure(Kind::artifactSizeMismatch);
            return false;
        }
        // O_EXCL demands a new file and O_NOFOLLOW refuses a symbolic link as the last part of the
        // path, so the image cannot land in something that already stands there. Mode 0600 keeps
        // it to the current user.
        file = FileDescriptor(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!file.valid()) {
            failure = SelfUpdateError{SelfUpdateError::Kind::downloadFailed,
                                      "Failed to create temporary file at " + destination.string()};
            return false;
        }
        return true;
    };
    receiver.onBody = [&](std::string_view bytes) {
        // Never more than the signed size reaches the disk: one byte past it ends the transfer.
        if (written + static_cast<std::int64_t>(buffer.size() + bytes.size()) > artifact.byteCount) {
            failure = signedReleaseFailure(Kind::artifactSizeMismatch);
            return false;
        }
        // Cuts chunks of any size into full buffers. If flushBytes were 8, with 5 bytes buffered
        // and 12 arriving, the loop would take 3 and flush, take 8 and flush, and keep 1.
        while (!bytes.empty()) {
            const std::size_t take = std::min(bytes.size(), flushBytes - buffer.size());
            buffer.append(bytes.substr(0, take));
            bytes.remove_prefix(take);
            if (buffer.size() < flushBytes) continue;
            if (!flush()) return false;
            // Without a known length there is no fraction to show, so progress stays at 0 until
            // the end. The step keeps the main executor from receiving an event for every flush.
            if (expected > 0 && written - reported >= progressStepBytes) {
                const double progress = std::min(1.0, static_cast<double>(written) / static_cast<double>(expected));
                update([&](State& s) { s.downloadProgress = progress; }, {Field::downloadProgress});
                reported = written;
            }
        }
        return true;
    };

    HttpRequest request;
    request.url = artifact.url.absoluteString();
    request.idleTimeout = std::chrono::seconds(60);
    request.totalTimeout = std::chrono::seconds(600);
    request.redirectPolicy = RedirectPolicy::httpsOnly(maxRedirectHops);
    request.maxBodyBytes = maxRedirectBodyBytes;  // the body of a redirect; the image goes to the receiver
    // The callbacks refer to local variables of this method, so they may run only until send
    // returns.
    request.bodyReceiver = &receiver;
    auto response = dependencies_.http->send(request, stop);
    // Tested before the response, because a transfer ended by a callback can also come back as a
    // transport error that says less about the cause.
    if (failure) return std::unexpected(*failure);
    if (!response) return std::unexpected(systemFailure(response.error().description()));
    // The last bytes seldom fill a buffer; without this flush they would be missing from both the
    // file and the digest.
    if (!buffer.empty() && !flush()) return std::unexpected(*failure);
    update([](State& s) { s.downloadProgress = 1.0; }, {Field::downloadProgress});

    struct stat status {};
    // Measures the open descriptor, not the path, so the size belongs to the file that was written
    // even if the name now points elsewhere.
    if (::fstat(file.get(), &status) != 0) return std::unexpected(systemFailure(std::strerror(errno)));
    const auto size = static_cast<std::int64_t>(status.st_size);
    // A body that ended early is reported here as a wrong size, before the digest is compared.
    if (size != artifact.byteCount) return std::unexpected(signedReleaseFailure(Kind::artifactSizeMismatch));
    const auto hex = toHex(ByteView(std::span<const std::uint8_t>(digest.finish())));
    // The texts are compared exactly, so the manifest's digest must use the same letter case that
    // toHex produces.
    if (hex != artifact.sha256) return std::unexpected(signedReleaseFailure(Kind::artifactDigestMismatch));
    log(UpdateLogLevel::debug, "DMG matched signed SHA-256 and size: " + std::to_string(size) + " bytes");
    return destination;
}

}  // namespace tandrel
