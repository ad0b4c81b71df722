#include "app/whatsnew/WhatsNewSection.h"

#include <array>
#include <utility>

#include "base/Log.h"
#include "base/MainExecutor.h"
#include "base/Text.h"
#include "base/Uuid.h"
#include "releasenotes/ReleaseNotesFormatter.h"

namespace tandrel {
namespace {

constexpr std::string_view kNoReleaseNotes = "No Release Notes";
constexpr std::string_view kNoNotesSymbol = "text.page.slash";
constexpr std::string_view kFetchingNotes = "Fetching release notes\u2026";
constexpr std::string_view kFindingNotes = "Finding release notes with AI\u2026";
constexpr std::string_view kSummarizing = "Summarizing with AI\u2026";

bool isBlank(const std::optional<std::string>& text) { return !text || trimWhitespace(*text).empty(); }

void log(std::string_view message, UpdateLogLevel level) {
    writeLog(message, level, WhatsNewSection::logCategory);
}

WhatsNewCard emptyState(std::string_view title, std::string message, std::string_view symbolName) {
    WhatsNewCard card;
    card.kind = WhatsNewCard::Kind::emptyState;
    card.title = title;
    card.text = std::move(message);
    card.symbolName = symbolName;
    return card;
}

WhatsNewCard card(WhatsNewCard::Kind kind, std::string text) {
    WhatsNewCard c;
    c.kind = kind;
    c.text = std::move(text);
    return c;
}

}  // namespace

std::shared_ptr<WhatsNewSection> WhatsNewSection::make(WhatsNewPresentation presentation, Dependencies dependencies) {
    return std::shared_ptr<WhatsNewSection>(new WhatsNewSection(std::move(presentation), std::move(dependencies)));
}

WhatsNewSection::WhatsNewSection(WhatsNewPresentation presentation, Dependencies dependencies)
    : presentation_(std::move(presentation)), dependencies_(std::move(dependencies)) {}

// ---- derived values ----

std::optional<std::string> WhatsNewSection::notesText() const {
    if (!isBlank(presentation_.releaseNotesText)) return presentation_.releaseNotesText;
    if (state_.resolvedNotes && !isBlank(state_.resolvedNotes->notesText)) return state_.resolvedNotes->notesText;
    if (state_.aiFinderResult && !trimWhitespace(state_.aiFinderResult->notesText).empty()) {
        return state_.aiFinderResult->notesText;
    }
    return std::nullopt;
}

std::optional<Url> WhatsNewSection::notesURL() const {
    if (presentation_.releaseNotesURL) return presentation_.releaseNotesURL;
    if (state_.resolvedNotes) return state_.resolvedNotes->notesURL;
    return std::nullopt;
}

bool WhatsNewSection::isAISummaryAvailable() const { return autoSummarize() && notesText().has_value(); }

std::string WhatsNewSection::targetVersion() const {
    return presentation_.latestVersion.value_or(presentation_.installedVersion);
}

// ---- lifecycle ----

void WhatsNewSection::appear() {
    visible_ = true;
    lastNotesText_ = notesText();
    prepareNotesOnAppear();
    if (autoSummarize() && !state_.showingAISummary) {
        state_.showingAISummary = true;
        requestAISummary();
    }
    settle();
}

void WhatsNewSection::disappear() {
    if (state_.aiSummaryTask) state_.aiSummaryTask->cancel();
    state_.aiSummaryTask.reset();
    if (state_.aiFinderTask) state_.aiFinderTask->cancel();
    state_.aiFinderTask.reset();
    visible_ = false;
    changed.emit();
}

void WhatsNewSection::setPresentation(WhatsNewPresentation presentation) {
    const std::optional<std::string> previousText = presentation_.releaseNotesText;
    presentation_ = std::move(presentation);
    if (visible_ && presentation_.releaseNotesText && presentation_.releaseNotesText != previousText) {
        if (state_.notesFetchTask) state_.notesFetchTask->cancel();
        state_.notesFetchTask.reset();
        state_.isLoadingNotes = false;
    }
    settle();
}

bool WhatsNewSection::follow(WhatsNewPresentation next) {
    if (next.bundleIdentifier != presentation_.bundleIdentifier || next.installLocation != presentation_.installLocation ||
        next == presentation_)
        return false;
    setPresentation(std::move(next));
    return true;
}

WhatsNewPresentation WhatsNewPresentation::from(const AppUpgradeDetailPresentation& p) {
    WhatsNewPresentation w;
    w.appName = p.appName;
    w.bundleIdentifier = p.bundleIdentifier;
    w.installedVersion = p.installedVersion;
    w.latestVersion = p.latestVersion;
    w.sourceType = p.sourceType;
    w.installLocation = p.installLocation;
    w.releaseNotesTargetVersion = p.releaseNotesTargetVersion;
    w.releaseNotesText = p.releaseNotesText;
    w.releaseNotesURL = p.releaseNotesURL;
    w.releaseNotesVersionMatched = p.releaseNotesVersionMatched;
    w.sourceMetadata = p.sourceMetadata;
    return w;
}

void WhatsNewSection::selectTab(bool ai) {
    if (state_.showingAISummary == ai) return;
    state_.showingAISummary = ai;
    if (ai && visible_) requestAISummary();
    settle();
}

void WhatsNewSection::settle() {
    if (visible_) {
        std::optional<std::string> now = notesText();
        if (now != lastNotesText_) {
            lastNotesText_ = now;
            if (now && state_.showingAISummary && !state_.aiSummary && !state_.isLoadingAISummary) requestAISummary();
        }
    }
    changed.emit();
}

template <class T>
void WhatsNewSection::startWork(std::function<T()> background, std::function<void(WhatsNewSection&, T)> onMain) {
    std::shared_ptr<WhatsNewSection> self = shared_from_this();
    dependencies_.runInBackground([self, background = std::move(background), onMain = std::move(onMain)] {
        T answer = background();
        self->dependencies_.main.post([self, onMain, answer = std::move(answer)] {
            onMain(*self, answer);
            self->settle();
        });
    });
}

// ---- the section's own operations ----

void WhatsNewSection::prepareNotesOnAppear() {
    const std::string text = trimWhitespace(presentation_.releaseNotesText.value_or(""));
    const bool hasText = !text.empty();
    const bool mismatch = hasText && !presentation_.releaseNotesVersionMatched;
    const bool generic = hasText && dependencies_.services.isGenericReleaseNotes(text);
    const bool needsFinder = !hasText || generic || mismatch;

    if (autoSummarize() && !state_.aiFinderResult) {
        if (!needsFinder) return;
        if (!state_.resolvedNotes) {
            restoreCachedFinderResult(presentation_.bundleIdentifier, targetVersion(), hasText, generic, mismatch);
            return;
        }
    }
    if (hasText) return;
    if (!state_.resolvedNotes && !state_.isLoadingNotes) fetchNotes();
}

void WhatsNewSection::requestAISummary() {
    if (state_.aiSummary || state_.isLoadingAISummary) return;
    std::string text;
    bool fromFinder = false;
    bool stale = false;
    if (state_.aiFinderResult && !trimWhitespace(state_.aiFinderResult->notesText).empty()) {
        text = trimWhitespace(state_.aiFinderResult->notesText);
        fromFinder = true;
    } else {
        std::optional<std::string> notes = notesText();
        if (!notes) return;
        text = std::move(*notes);
        stale = !presentation_.releaseNotesVersionMatched;
    }
    state_.aiSummaryUsedStaleNotes = stale;
    state_.isLoadingAISummary = true;
    state_.aiSummaryError.reset();
    WhatsNewTask task;
    state_.aiSummaryTask = task;
    runAISummary(task, presentation_.appName, presentation_.bundleIdentifier, targetVersion(), text, fromFinder, stale);
}

// ---- the work ----

void WhatsNewSection::fetchNotes() {
    if (state_.isLoadingNotes) return;
    state_.isLoadingNotes = true;
    WhatsNewTask task;
    state_.notesFetchTask = task;

    const std::string version = targetVersion();
    PipelineWorkItem item;
    item.key = PipelineKey{presentation_.bundleIdentifier, version};
    item.appId = Uuid::random();
    item.context.appName = presentation_.appName;
    item.context.bundleId = presentation_.bundleIdentifier;
    item.context.teamId = std::nullopt;
    item.context.installedVersion = presentation_.installedVersion;
    item.context.targetVersion = version;
    item.context.updateSourceType = presentation_.sourceType;
    item.context.installLocation = presentation_.installLocation;
    item.context.allowsPrerelease = false;
    item.context.sourceMetadata = presentation_.sourceMetadata;
    item.appName = presentation_.appName;
    item.installedVersion = presentation_.installedVersion;
    item.existingNotes = std::nullopt;

    WhatsNewServices& services = dependencies_.services;
    startWork<std::optional<ReleaseNotesResult>>(
        [&services, item] { return services.resolveNotes(item); },
        [task](WhatsNewSection& section, std::optional<ReleaseNotesResult> result) {
            if (task.isCancelled()) return;
            section.applyFetchedNotes(result);
        });
}

void WhatsNewSection::applyFetchedNotes(const std::optional<ReleaseNotesResult>& result) {
    const bool hasText = result && !isBlank(result->notesText);
    if (hasText) {
        state_.resolvedNotes = result;
    } else if (result && result->notesURL) {
        state_.resolvedNotes = result;
        startAIFinder();
    } else {
        startAIFinder();
    }
    state_.isLoadingNotes = false;
}

void WhatsNewSection::restoreCachedFinderResult(const std::string& bundleIdentifier, const std::string& version,
                                                bool hasText, bool generic, bool mismatch) {
    WhatsNewServices& services = dependencies_.services;
    // Neither kept nor cancelled: the restore always ends in the section it started for.
    startWork<std::optional<AIFinderResult>>(
        [&services, bundleIdentifier, version] { return services.cachedFinderResult(bundleIdentifier, version); },
        [hasText, generic, mismatch](WhatsNewSection& section, std::optional<AIFinderResult> cached) {
            if (cached) {
                section.applyCachedFinderResult(*cached);
            } else if (generic || mismatch) {
                section.startAIFinder();
            } else if (!hasText) {
                section.fetchNotes();
            }
        });
}

void WhatsNewSection::applyCachedFinderResult(const AIFinderResult& result) {
    state_.aiFinderResult = result;
    if (state_.aiSummaryUsedStaleNotes) {
        if (state_.aiSummaryTask) state_.aiSummaryTask->cancel();
        state_.aiSummary.reset();
        state_.isLoadingAISummary = false;
        state_.aiSummaryUsedStaleNotes = false;
    }
    if (state_.showingAISummary) requestAISummary();
}

void WhatsNewSection::applyFinderResult(const AIFinderResult& result) {
    state_.isLoadingAIFinder = false;
    applyCachedFinderResult(result);
}

void WhatsNewSection::startAIFinder() {
    if (!autoSummarize()) {
        log("AI finder skipped: automatic summaries are turned off", UpdateLogLevel::debug);
        return;
    }
    if (state_.aiFinderResult || state_.isLoadingAIFinder) {
        log("AI finder skipped: already have finder result or finder in progress", UpdateLogLevel::debug);
        return;
    }
    log("AI finder triggered for: " + presentation_.appName, UpdateLogLevel::info);
    state_.isLoadingAIFinder = true;
    state_.aiFinderError.reset();
    std::optional<std::string> homepage;
    if (presentation_.sourceMetadata.homepageURL) homepage = presentation_.sourceMetadata.homepageURL->absoluteString();
    WhatsNewTask task;
    state_.aiFinderTask = task;
    runAIFinder(task, presentation_.appName, presentation_.bundleIdentifier, targetVersion(), homepage);
}

void WhatsNewSection::runAIFinder(const WhatsNewTask& task, const std::string& appName,
                                  const std::string& bundleIdentifier, const std::string& version,
                                  const std::optional<std::string>& homepage) {
    WhatsNewServices& services = dependencies_.services;
    startWork<std::expected<AIFinderResult, std::string>>(
        [&services, appName, bundleIdentifier, version, homepage] {
            return services.findReleaseNotes(appName, bundleIdentifier, version, homepage);
        },
        [task, appName](WhatsNewSection& section, std::expected<AIFinderResult, std::string> answer) {
            if (task.isCancelled()) return;
            if (answer) {
                log("AI finder success: " + appName + " \u2014 " + graphemePrefix(answer->notesText, 100) + "\u2026",
                    UpdateLogLevel::info);
                section.applyFinderResult(*answer);
            } else {
                log("AI finder failed: " + appName + " \u2014 " + answer.error(), UpdateLogLevel::error);
                section.state_.aiFinderError = answer.error();
                section.state_.isLoadingAIFinder = false;
            }
        });
}

void WhatsNewSection::runAISummary(const WhatsNewTask& task, const std::string& appName,
                                   const std::string& bundleIdentifier, const std::string& version,
                                   const std::string& text, bool fromFinder, bool stale) {
    WhatsNewServices& services = dependencies_.services;
    const bool skipCache = fromFinder || stale;
    startWork<std::expected<std::string, std::string>>(
        [&services, appName, bundleIdentifier, version, text, skipCache] {
            return services.summarize(appName, bundleIdentifier, version, text, skipCache);
        },
        [task, appName](WhatsNewSection& section, std::expected<std::string, std::string> answer) {
            if (task.isCancelled()) return;
            if (answer) {
                section.handleAISummary(*answer, appName);
            } else {
                section.state_.aiSummaryError = answer.error();
                section.state_.isLoadingAISummary = false;
            }
        });
}

void WhatsNewSection::handleAISummary(const std::string& summary, const std::string& appName) {
    if (!summaryIndicatesNoNotes(summary)) {
        state_.aiSummary = summary;
        state_.isLoadingAISummary = false;
        return;
    }
    if (!state_.aiFinderResult) {
        log("AI summary indicates no real notes \u2014 triggering AI finder for: " + appName, UpdateLogLevel::info);
        state_.aiSummary.reset();
        state_.isLoadingAISummary = false;
        startAIFinder();
        return;
    }
    log("AI summary still indicates no real notes after finder \u2014 showing empty state for: " + appName,
        UpdateLogLevel::info);
    state_.aiSummary.reset();
    state_.isLoadingAISummary = false;
}

bool WhatsNewSection::summaryIndicatesNoNotes(std::string_view summary) {
    const std::string trimmed = trimWhitespace(summary);
    if (trimmed.starts_with(noNotesSentinel)) return true;
    std::string lowered = toLower(trimmed);
    static constexpr std::string_view rightQuote = "\u2019";
    for (std::size_t at = lowered.find(rightQuote); at != std::string::npos; at = lowered.find(rightQuote, at + 1)) {
        lowered.replace(at, rightQuote.size(), "'");
    }
    static constexpr std::array<std::string_view, 35> phrases = {
        "i need more detailed",
        "could you provide",
        "could you please",
        "would you like to provide",
        "please provide the actual",
        "please share the actual",
        "unable to provide",
        "unable to create",
        "unable to summarize",
        "i can't provide",
        "i cannot provide",
        "i don't see any",
        "i am unable to",
        "appears to be marketing",
        "appears to be website",
        "appears to be navigation",
        "rather than specific release notes",
        "rather than actual release notes",
        "rather than release notes",
        "rather than changelog",
        "not actual release notes",
        "not specific release notes",
        "no official release notes",
        "no release notes were provided",
        "no release notes available",
        "release notes are not available",
        "release notes are unavailable",
        "does not provide release notes",
        "doesn't provide release notes",
        "general bug fixes and improvements",
        "website navigation",
        "marketing copy",
        "general marketing content",
        "no actual changelog",
        "without the actual release",
    };
    for (std::string_view phrase : phrases) {
        if (lowered.find(phrase) != std::string::npos) return true;
    }
    return false;
}

// ---- what the view shows ----

WhatsNewCard WhatsNewSection::aiTabContent() const {
    if (state_.aiSummary) return card(WhatsNewCard::Kind::summary, *state_.aiSummary);
    if (state_.isLoadingAISummary || state_.isLoadingAIFinder) {
        return card(WhatsNewCard::Kind::loading, std::string(state_.isLoadingAIFinder ? kFindingNotes : kSummarizing));
    }
    if (state_.aiSummaryError) return emptyState("AI Summary Unavailable", *state_.aiSummaryError, "brain");
    if (state_.aiFinderError) return emptyState(kNoReleaseNotes, *state_.aiFinderError, kNoNotesSymbol);
    if (state_.aiFinderResult) {
        return emptyState(kNoReleaseNotes, "Tandrel couldn't find usable release notes for this update.", kNoNotesSymbol);
    }
    return emptyState(kNoReleaseNotes, "Release notes are needed to generate an AI summary.", kNoNotesSymbol);
}

WhatsNewCard WhatsNewSection::originalTabContent() const {
    if (state_.aiFinderResult) return card(WhatsNewCard::Kind::finderNotice, {});
    if (const std::optional<std::string> notes = notesText()) {
        WhatsNewCard shown = card(WhatsNewCard::Kind::notes, *notes);
        shown.targetVersion = presentation_.releaseNotesTargetVersion;
        return shown;
    }
    if (state_.isLoadingNotes) return card(WhatsNewCard::Kind::loading, std::string(kFetchingNotes));
    if (std::optional<Url> url = notesURL()) {
        WhatsNewCard remote = card(WhatsNewCard::Kind::remoteNotes, {});
        remote.url = std::move(url);
        if (presentation_.releaseNotesTargetVersion) {
            remote.majorVersionScope = ReleaseNotesFormatter::majorVersion(*presentation_.releaseNotesTargetVersion);
        }
        return remote;
    }
    if (state_.isLoadingAIFinder) return card(WhatsNewCard::Kind::loading, std::string(kFindingNotes));
    if (state_.aiFinderError) return emptyState(kNoReleaseNotes, *state_.aiFinderError, kNoNotesSymbol);
    return emptyState(kNoReleaseNotes, "Tandrel didn't receive release notes for this app.", kNoNotesSymbol);
}

std::optional<std::string> WhatsNewSection::versionLabel() const {
    if (!presentation_.releaseNotesTargetVersion) return std::nullopt;
    return "v" + *presentation_.releaseNotesTargetVersion;
}

std::string WhatsNewSection::preparedNotesText(std::string_view text, const std::optional<std::string>& targetVersion) {
    std::string s = ReleaseNotesFormatter::displayText(text);
    if (targetVersion) {
        if (const auto major = ReleaseNotesFormatter::majorVersion(*targetVersion)) {
            s = ReleaseNotesFormatter::sectionForVersion(s, *major);
        }
    }
    return ReleaseNotesFormatter::limitToLatestSections(s, 10);
}

std::optional<WhatsNewSection::FinderAttribution> WhatsNewSection::finderAttribution() const {
    if (!state_.aiFinderResult) return std::nullopt;
    FinderAttribution attribution;
    attribution.linkTitle = state_.aiFinderResult->sourceTitle.value_or("Source");
    if (state_.aiFinderResult->sourceURL) {
        if (std::optional<Url> url = Url::parse(*state_.aiFinderResult->sourceURL)) {
            const std::string scheme = toLower(url->scheme());
            if (scheme == "http" || scheme == "https") attribution.link = std::move(url);
        }
    }
    return attribution;
}

std::shared_ptr<ReleaseNotesRemoteTextView> WhatsNewSection::makeRemoteNotesView(
    const Url& url, std::optional<std::int64_t> majorVersionScope) const {
    WhatsNewServices& services = dependencies_.services;
    return ReleaseNotesRemoteTextView::make(
        url, majorVersionScope,
        {dependencies_.main, [&services](const Url& page) { return services.fetchReleaseNotesPage(page); },
         dependencies_.runInBackground});
}

}  // namespace tandrel
