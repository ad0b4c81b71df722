#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/detail/AppUpgradeDetailPresentation.h"
#include "base/Observable.h"
#include "base/Url.h"
#include "engine/ReleaseNotesPipelineRunning.h"
#include "model/AppSourceType.h"
#include "model/ReleaseNotesResult.h"
#include "app/whatsnew/ReleaseNotesRemoteTextView.h"
#include "releasenotes/TandrelAI.h"

namespace tandrel {

class MainExecutor;

// What the What's New section reads of the detail pane's presentation of one application.
struct WhatsNewPresentation {
    std::string appName;
    std::string bundleIdentifier;
    std::string installedVersion;
    std::optional<std::string> latestVersion;
    AppSourceType sourceType = AppSourceType::unknown;
    std::optional<std::filesystem::path> installLocation;
    std::optional<std::string> releaseNotesTargetVersion;  // the version whose notes are meant
    std::optional<std::string> releaseNotesText;           // trimmed, absent when blank
    std::optional<Url> releaseNotesURL;
    bool releaseNotesVersionMatched = true;  // false: the notes on hand belong to another version
    ReleaseNotesSourceMetadata sourceMetadata;

    bool operator==(const WhatsNewPresentation&) const = default;

    // The section's part of the detail pane's presentation.
    static WhatsNewPresentation from(const AppUpgradeDetailPresentation& detail);
};

// The release-notes pipeline and the AI client as the section uses them. The four requests block
// and are made off the main thread; the test of generic notes is pure.
class WhatsNewServices {
public:
    virtual ~WhatsNewServices() = default;
    virtual std::optional<ReleaseNotesResult> resolveNotes(const PipelineWorkItem& item) = 0;
    // A finder result kept for the application version; sends nothing.
    virtual std::optional<AIFinderResult> cachedFinderResult(const std::string& bundleId,
                                                             const std::string& version) = 0;
    // The summary, or the failure's sentence.
    virtual std::expected<std::string, std::string> summarize(const std::string& appName, const std::string& bundleId,
                                                              const std::string& version, const std::string& notes,
                                                              bool skipCache) = 0;
    // The notes found on the web, or the failure's sentence.
    virtual std::expected<AIFinderResult, std::string> findReleaseNotes(const std::string& appName,
                                                                        const std::string& bundleId,
                                                                        const std::string& version,
                                                                        const std::optional<std::string>& homepage) = 0;
    virtual bool isGenericReleaseNotes(std::string_view text) const = 0;
    // The plain text of a release-notes page, or the failure's sentence.
    virtual std::expected<std::string, std::string> fetchReleaseNotesPage(const Url& url) = 0;
};

// The handle of one piece of the section's work. Cancelling it makes the work drop its answer
// when the answer reaches the main thread. Main thread only.
class WhatsNewTask {
public:
    WhatsNewTask() : cancelled_(std::make_shared<bool>(false)) {}
    void cancel() const { *cancelled_ = true; }
    bool isCancelled() const { return *cancelled_; }
    bool operator==(const WhatsNewTask& other) const { return cancelled_ == other.cancelled_; }

private:
    std::shared_ptr<bool> cancelled_;
};

// One card of the section's content, as the view draws it.
struct WhatsNewCard {
    enum class Kind { summary, notes, remoteNotes, loading, emptyState, finderNotice };
    Kind kind = Kind::emptyState;
    std::string text;        // summary: the summary; notes: the notes, which the view prepares
                             // (preparedNotesText); loading: the label; emptyState: the message
    std::string title;       // emptyState
    std::string symbolName;  // emptyState
    std::optional<Url> url;  // remoteNotes
    std::optional<std::int64_t> majorVersionScope;  // remoteNotes
    std::optional<std::string> targetVersion;       // notes: the version the notes are cut to

    bool operator==(const WhatsNewCard&) const = default;
};

// The "What's New" section of the detail pane for one application: the notes on an "Original" tab,
// an AI summary of them on a "Tandrel AI" tab, and the work that fills them (the notes fetch
// through the pipeline, the restore of a finder result found earlier, the summary, and the AI
// finder when the notes are missing, generic or for another version).
//
// All state lives on the main thread. Each request runs on a background thread and hands its
// answer back through the main executor; a cancelled request's answer is dropped there. The work
// holds the section alive, so a notes fetch or a restore that ends after the section has gone
// writes into the old section's state, which no view shows any more. Create with make().
class WhatsNewSection : public std::enable_shared_from_this<WhatsNewSection> {
public:
    struct Dependencies {
        MainExecutor& main;
        WhatsNewServices& services;
        // Runs the work on a background thread (a worker pool in the program; a queue in tests).
        std::function<void(std::function<void()>)> runInBackground;
        // The autoSummarizeReleaseNotes setting, read whenever it is needed.
        std::function<bool()> autoSummarizeReleaseNotes;
    };

    // The section's state; all but the task handles are what the view shows.
    struct State {
        std::optional<ReleaseNotesResult> resolvedNotes;
        bool isLoadingNotes = false;
        std::optional<WhatsNewTask> notesFetchTask;
        std::optional<std::string> aiSummary;
        bool isLoadingAISummary = false;
        std::optional<std::string> aiSummaryError;
        std::optional<WhatsNewTask> aiSummaryTask;
        bool showingAISummary = false;
        bool aiSummaryUsedStaleNotes = false;
        std::optional<AIFinderResult> aiFinderResult;
        bool isLoadingAIFinder = false;
        std::optional<std::string> aiFinderError;
        std::optional<WhatsNewTask> aiFinderTask;
    };

    static constexpr std::string_view logCategory = "TandrelAI";
    static constexpr std::string_view noNotesSentinel = "TANDREL_NO_NOTES";

    static std::shared_ptr<WhatsNewSection> make(WhatsNewPresentation presentation, Dependencies dependencies);
    WhatsNewSection(const WhatsNewSection&) = delete;
    WhatsNewSection& operator=(const WhatsNewSection&) = delete;

    const WhatsNewPresentation& presentation() const { return presentation_; }
    const State& state() const { return state_; }
    // Emitted on the main thread after the state or the presentation changed.
    Signal<> changed;

    // ---- lifecycle (main thread) ----
    void appear();
    void disappear();
    // A new presentation of the same application (another check, another version).
    void setPresentation(WhatsNewPresentation presentation);
    // Takes `next` when it is a changed presentation of the application shown (same bundle
    // identifier and place); another application's is left to a new section. True when taken.
    bool follow(WhatsNewPresentation next);
    // The tab buttons: true for "Tandrel AI", false for "Original".
    void selectTab(bool ai);

    // ---- derived values ----
    std::optional<std::string> notesText() const;
    std::optional<Url> notesURL() const;
    bool isAISummaryAvailable() const;
    // The version every request asks about: the latest version, else the installed one.
    std::string targetVersion() const;

    // ---- what the view shows ----
    // Whether the tab control is shown and the "Tandrel AI" content stands in the section.
    bool showsTabControl() const { return isAISummaryAvailable(); }
    bool showsAITabContent() const { return state_.showingAISummary && isAISummaryAvailable(); }
    WhatsNewCard content() const { return showsAITabContent() ? aiTabContent() : originalTabContent(); }
    WhatsNewCard aiTabContent() const;
    WhatsNewCard originalTabContent() const;
    // "v" and the target version of the notes, when there is one.
    std::optional<std::string> versionLabel() const;
    // The notes as the notes card shows them: display text, cut to the target's major version,
    // then to the ten latest sections. A long page takes a while: the view prepares it off the main
    // thread.
    static std::string preparedNotesText(std::string_view text, const std::optional<std::string>& targetVersion);
    // "Found by Tandrel AI" under the summary: shown with a finder result; its link only for a
    // web address (http or https).
    struct FinderAttribution {
        std::optional<Url> link;
        std::string linkTitle;
    };
    std::optional<FinderAttribution> finderAttribution() const;
    // The view that loads a `remoteNotes` card's page, over the section's services.
    std::shared_ptr<ReleaseNotesRemoteTextView> makeRemoteNotesView(const Url& url,
                                                                   std::optional<std::int64_t> majorVersionScope) const;

    // ---- operations (main thread) ----
    void prepareNotesOnAppear();
    void requestAISummary();
    void fetchNotes();
    void applyFetchedNotes(const std::optional<ReleaseNotesResult>& result);
    void applyCachedFinderResult(const AIFinderResult& result);
    void applyFinderResult(const AIFinderResult& result);
    void startAIFinder();
    void handleAISummary(const std::string& summary, const std::string& appName);

    // Whether a summary says that the notes hold nothing: the sentinel at its start, or one of the
    // refusal phrases anywhere (ignoring case and the typographic apostrophe).
    static bool summaryIndicatesNoNotes(std::string_view summary);

private:
    WhatsNewSection(WhatsNewPresentation presentation, Dependencies dependencies);

    void restoreCachedFinderResult(const std::string& bundleIdentifier, const std::string& version, bool hasText,
                                   bool generic, bool mismatch);
    void runAISummary(const WhatsNewTask& task, const std::string& appName, const std::string& bundleIdentifier,
                      const std::string& version, const std::string& text, bool fromFinder, bool stale);
    void runAIFinder(const WhatsNewTask& task, const std::string& appName, const std::string& bundleIdentifier,
                     const std::string& version, const std::optional<std::string>& homepage);
    // Runs `background` off the main thread and `onMain` with its answer on the main thread.
    template <class T>
    void startWork(std::function<T()> background, std::function<void(WhatsNewSection&, T)> onMain);
    // The change hooks and the view's notification, after every change on the main thread.
    void settle();
    bool autoSummarize() const { return dependencies_.autoSummarizeReleaseNotes(); }

    WhatsNewPresentation presentation_;
    Dependencies dependencies_;
    State state_;
    bool visible_ = false;
    std::optional<std::string> lastNotesText_;
};

}  // namespace tandrel
