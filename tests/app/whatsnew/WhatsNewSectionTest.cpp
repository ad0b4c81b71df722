#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/whatsnew/WhatsNewSection.h"
#include "base/MainExecutor.h"
#include "support/LogRecorder.h"

namespace tandrel {
namespace {

using Kind = WhatsNewCard::Kind;

// The pipeline and the AI client: every call is recorded and answered from the script below.
struct FakeServices final : WhatsNewServices {
    struct SummaryCall {
        std::string appName, bundleId, version, notes;
        bool skipCache = false;
    };
    std::vector<PipelineWorkItem> resolveCalls;
    std::vector<std::pair<std::string, std::string>> cacheLookups;
    std::vector<SummaryCall> summaryCalls;
    std::vector<std::string> finderCalls;  // app names

    std::optional<ReleaseNotesResult> resolveAnswer;
    std::optional<AIFinderResult> cachedAnswer;
    std::deque<std::expected<std::string, std::string>> summaryAnswers;
    std::deque<std::expected<AIFinderResult, std::string>> finderAnswers;

    std::optional<ReleaseNotesResult> resolveNotes(const PipelineWorkItem& item) override {
        resolveCalls.push_back(item);
        return resolveAnswer;
    }
    std::optional<AIFinderResult> cachedFinderResult(const std::string& bundleId, const std::string& version) override {
        cacheLookups.emplace_back(bundleId, version);
        return cachedAnswer;
    }
    std::expected<std::string, std::string> summarize(const std::string& appName, const std::string& bundleId,
                                                      const std::string& version, const std::string& notes,
                                                      bool skipCache) override {
        summaryCalls.push_back({appName, bundleId, version, notes, skipCache});
        auto answer = summaryAnswers.front();
        summaryAnswers.pop_front();
        return answer;
    }
    std::expected<AIFinderResult, std::string> findReleaseNotes(const std::string& appName, const std::string&,
                                                                const std::string&,
                                                                const std::optional<std::string>&) override {
        finderCalls.push_back(appName);
        auto answer = finderAnswers.front();
        finderAnswers.pop_front();
        return answer;
    }
    bool isGenericReleaseNotes(std::string_view text) const override { return text == "Bug fixes and improvements."; }
    std::expected<std::string, std::string> fetchReleaseNotesPage(const Url&) override {
        return std::unexpected(std::string("not served here"));
    }
};

// The section's background work, held until the test lets one piece run; its answer then goes
// through the main executor like in the program.
struct Harness {
    ManualMainExecutor main;
    FakeServices services;
    std::deque<std::function<void()>> jobs;
    bool autoSummarize = true;
    test::LogRecorder logs;

    std::shared_ptr<WhatsNewSection> make(WhatsNewPresentation presentation) {
        return WhatsNewSection::make(std::move(presentation),
                                     {main, services, [this](std::function<void()> job) { jobs.push_back(std::move(job)); },
                                      [this] { return autoSummarize; }});
    }
    // Runs the oldest waiting request and delivers its answer on the main thread.
    void finishNext() {
        ASSERT_FALSE(jobs.empty());
        auto job = std::move(jobs.front());
        jobs.pop_front();
        job();
        main.runPending();
    }
    std::vector<std::string> aiLines() const { return logs.messages("TandrelAI"); }
};

WhatsNewPresentation presentation(std::optional<std::string> notes = std::nullopt, bool matched = true) {
    WhatsNewPresentation p;
    p.appName = "Notable";
    p.bundleIdentifier = "com.example.notable";
    p.installedVersion = "4.1";
    p.latestVersion = "5.2";
    p.releaseNotesTargetVersion = "5.2";
    p.sourceType = AppSourceType::sparkle;
    p.installLocation = "/Applications/Notable.app";
    p.releaseNotesText = std::move(notes);
    p.releaseNotesVersionMatched = matched;
    p.sourceMetadata.homepageURL = Url::parse("https://notable.example.com/");
    return p;
}

ReleaseNotesResult resolved(std::optional<std::string> text, std::optional<Url> url = std::nullopt) {
    ReleaseNotesResult result;
    result.notesText = std::move(text);
    result.notesURL = std::move(url);
    return result;
}

AIFinderResult found(std::string notes) { return AIFinderResult{std::move(notes), "https://notable.example.com/changes", std::nullopt}; }

TEST(WhatsNewSection, ScriptedSequenceDropsLateAnswers) {
    Harness h;
    auto section = h.make(presentation());

    // Appear without notes, summaries on: the cached-finder restore runs first, nothing else.
    section->appear();
    EXPECT_TRUE(section->state().showingAISummary);
    EXPECT_FALSE(section->showsTabControl());  // no notes yet
    EXPECT_EQ(section->content(), (WhatsNewCard{Kind::emptyState, "Tandrel didn't receive release notes for this app.",
                                                "No Release Notes", "text.page.slash", std::nullopt, std::nullopt, std::nullopt}));
    ASSERT_EQ(h.jobs.size(), 1u);
    h.finishNext();
    ASSERT_EQ(h.services.cacheLookups.size(), 1u);
    EXPECT_EQ(h.services.cacheLookups[0], (std::pair<std::string, std::string>{"com.example.notable", "5.2"}));

    // Nothing cached and no text: the notes fetch starts.
    EXPECT_TRUE(section->state().isLoadingNotes);
    EXPECT_EQ(section->content().kind, Kind::loading);
    EXPECT_EQ(section->content().text, "Fetching release notes\u2026");
    ASSERT_EQ(h.jobs.size(), 1u);
    const auto fetch = section->state().notesFetchTask;

    // The detail pane's notes arrive while the fetch runs: the fetch is cancelled and, with the AI
    // tab selected, the summary is requested from the new text.
    h.services.resolveAnswer = resolved("late notes");
    section->setPresentation(presentation("## Fixes\n- Fixed a crash"));
    EXPECT_FALSE(section->state().isLoadingNotes);
    EXPECT_FALSE(section->state().notesFetchTask);
    EXPECT_TRUE(fetch->isCancelled());
    EXPECT_TRUE(section->state().isLoadingAISummary);
    EXPECT_EQ(section->content().text, "Summarizing with AI\u2026");
    ASSERT_EQ(h.jobs.size(), 2u);

    // The cancelled fetch answers late: dropped.
    h.finishNext();
    ASSERT_EQ(h.services.resolveCalls.size(), 1u);
    const PipelineWorkItem& item = h.services.resolveCalls[0];
    EXPECT_EQ(item.key, (PipelineKey{"com.example.notable", "5.2"}));
    EXPECT_EQ(item.context.targetVersion, "5.2");
    EXPECT_EQ(item.context.installedVersion, "4.1");
    EXPECT_EQ(item.existingNotes, std::nullopt);
    EXPECT_EQ(section->state().resolvedNotes, std::nullopt);

    // Another application is selected while the summary runs: this section disappears (its summary
    // is cancelled) and a new one appears.
    const auto summaryTask = section->state().aiSummaryTask;
    section->disappear();
    EXPECT_TRUE(summaryTask->isCancelled());
    EXPECT_FALSE(section->state().aiSummaryTask);
    WhatsNewPresentation other = presentation("- Added tabs");
    other.appName = "Other";
    other.bundleIdentifier = "com.example.other";
    auto next = h.make(other);
    next->appear();  // text on hand and matching: no restore, no fetch; the summary is requested
    ASSERT_EQ(h.jobs.size(), 2u);

    // The old summary answers late: nothing is written, nothing is logged.
    h.services.summaryAnswers.push_back(std::string("## Fixes\n- Fixed a crash"));
    h.finishNext();
    EXPECT_EQ(section->state().aiSummary, std::nullopt);
    EXPECT_TRUE(section->state().isLoadingAISummary);  // frozen as it was
    h.services.summaryAnswers.push_back(std::string("## New Features\n- Added tabs"));
    h.finishNext();
    EXPECT_EQ(next->state().aiSummary, "## New Features\n- Added tabs");
    EXPECT_EQ(next->content().kind, Kind::summary);
    ASSERT_EQ(h.services.summaryCalls.size(), 2u);
    EXPECT_EQ(h.services.summaryCalls[1].notes, "- Added tabs");
    EXPECT_FALSE(h.services.summaryCalls[1].skipCache);
    EXPECT_TRUE(h.aiLines().empty());
    EXPECT_TRUE(h.jobs.empty());
}

TEST(WhatsNewSection, CachedFinderResultIsAppliedWithoutRequests) {
    Harness h;
    h.services.cachedAnswer = found("## New Features\n- Added sync");
    auto section = h.make(presentation());
    section->appear();
    h.finishNext();
    EXPECT_EQ(section->state().aiFinderResult, h.services.cachedAnswer);
    EXPECT_FALSE(section->state().isLoadingAIFinder);
    EXPECT_TRUE(h.services.resolveCalls.empty());
    EXPECT_TRUE(h.services.finderCalls.empty());
    // The AI tab summarises the finder's notes, bypassing the summary cache.
    ASSERT_EQ(h.jobs.size(), 1u);
    h.services.summaryAnswers.push_back(std::string("Sync arrives."));
    h.finishNext();
    ASSERT_EQ(h.services.summaryCalls.size(), 1u);
    EXPECT_EQ(h.services.summaryCalls[0].notes, "## New Features\n- Added sync");
    EXPECT_TRUE(h.services.summaryCalls[0].skipCache);
    ASSERT_TRUE(section->finderAttribution());
    EXPECT_EQ(section->finderAttribution()->linkTitle, "Source");
    EXPECT_EQ(section->finderAttribution()->link->absoluteString(), "https://notable.example.com/changes");
    EXPECT_EQ(section->originalTabContent().kind, Kind::finderNotice);
}

TEST(WhatsNewSection, NoNotesSummaryRunsTheFinderOnceThenShowsTheEmptyState) {
    Harness h;
    auto section = h.make(presentation("Bug fixes and improvements."));  // generic: restore first
    section->appear();
    ASSERT_EQ(h.jobs.size(), 2u);  // the restore, and the summary of the generic text
    h.finishNext();                // cache miss, generic: the finder starts at once
    EXPECT_TRUE(section->state().isLoadingAIFinder);
    EXPECT_TRUE(h.services.resolveCalls.empty());
    EXPECT_FALSE(section->state().aiSummaryUsedStaleNotes);  // the version matched

    // The summary says there is nothing: the finder already runs, so it is not started twice.
    h.services.summaryAnswers.push_back(std::string("  TANDREL_NO_NOTES\n"));
    h.finishNext();
    EXPECT_EQ(section->state().aiSummary, std::nullopt);
    EXPECT_EQ(section->content().text, "Finding release notes with AI\u2026");

    // The finder finds notes; the summary of them again says nothing: empty state, no new finder.
    std::string longNotes(120, 'n');
    h.services.finderAnswers.push_back(found(longNotes));
    h.finishNext();
    ASSERT_EQ(h.jobs.size(), 1u);
    h.services.summaryAnswers.push_back(std::string("I can\u2019t provide a summary of this page."));
    h.finishNext();
    EXPECT_EQ(h.services.finderCalls.size(), 1u);
    EXPECT_EQ(section->content(), (WhatsNewCard{Kind::emptyState, "Tandrel couldn't find usable release notes for this update.",
                                                "No Release Notes", "text.page.slash", std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(h.aiLines(), (std::vector<std::string>{
                               "AI finder triggered for: Notable",
                               "AI summary indicates no real notes \u2014 triggering AI finder for: Notable",
                               "AI finder skipped: already have finder result or finder in progress",
                               "AI finder success: Notable \u2014 " + std::string(100, 'n') + "\u2026",
                               "AI summary still indicates no real notes after finder \u2014 showing empty state for: Notable",
                           }));
}

TEST(WhatsNewSection, FinderResultReplacesASummaryOfOtherVersionNotes) {
    Harness h;
    auto section = h.make(presentation("## 4.1\n- Old things", /*matched=*/false));
    section->appear();
    EXPECT_TRUE(section->state().aiSummaryUsedStaleNotes);
    const auto staleSummary = section->state().aiSummaryTask;
    ASSERT_EQ(h.jobs.size(), 2u);  // restore, stale summary
    h.finishNext();                // cache miss, mismatch: finder
    ASSERT_EQ(h.jobs.size(), 2u);  // stale summary, finder
    // The finder answers before the stale summary.
    std::deque<std::function<void()>> waiting;
    waiting.push_back(std::move(h.jobs.front()));
    h.jobs.pop_front();
    h.services.finderAnswers.push_back(found("## 5.2\n- New things"));
    h.finishNext();
    EXPECT_TRUE(staleSummary->isCancelled());
    EXPECT_FALSE(section->state().aiSummaryUsedStaleNotes);
    EXPECT_TRUE(section->state().isLoadingAISummary);  // a new summary of the finder's notes
    h.services.summaryAnswers.push_back(std::string("old summary"));
    h.services.summaryAnswers.push_back(std::string("new summary"));
    waiting.front()();  // the stale one answers late: dropped
    h.main.runPending();
    EXPECT_EQ(section->state().aiSummary, std::nullopt);
    h.finishNext();
    EXPECT_EQ(section->state().aiSummary, "new summary");
    ASSERT_EQ(h.services.summaryCalls.size(), 2u);
    EXPECT_TRUE(h.services.summaryCalls[0].skipCache);  // stale
    EXPECT_EQ(h.services.summaryCalls[1].notes, "## 5.2\n- New things");
    EXPECT_TRUE(h.services.summaryCalls[1].skipCache);  // from the finder
    // The Original tab: the finder's notice, though the pane has text of its own.
    EXPECT_EQ(section->originalTabContent().kind, Kind::finderNotice);
}

TEST(WhatsNewSection, FailuresAreShownAndNotRetried) {
    Harness h;
    auto section = h.make(presentation("- Added tabs"));
    section->appear();
    h.services.summaryAnswers.push_back(std::unexpected(std::string("The AI returned an empty response.")));
    h.finishNext();
    EXPECT_EQ(section->content(), (WhatsNewCard{Kind::emptyState, "The AI returned an empty response.",
                                                "AI Summary Unavailable", "brain", std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_TRUE(h.jobs.empty());  // no finder
    EXPECT_TRUE(h.aiLines().empty());
    // Only the user asks again: choosing Original and then the AI tab requests a new summary.
    section->selectTab(false);
    EXPECT_TRUE(h.jobs.empty());
    section->selectTab(true);
    EXPECT_EQ(h.jobs.size(), 1u);

    // A finder that finds nothing: its error line and message, and the next trigger retries it.
    Harness f;
    auto blank = f.make(presentation());
    blank->appear();
    f.finishNext();  // restore: miss, fetch
    f.services.resolveAnswer = std::nullopt;
    f.finishNext();  // empty fetch: finder
    const std::string nothing = "No release notes found on the web for this app version.";
    f.services.finderAnswers.push_back(std::unexpected(nothing));
    f.finishNext();
    EXPECT_EQ(blank->state().aiFinderError, nothing);
    EXPECT_FALSE(blank->state().isLoadingAIFinder);
    EXPECT_EQ(blank->content(), (WhatsNewCard{Kind::emptyState, nothing, "No Release Notes", "text.page.slash",
                                              std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(f.aiLines().back(), "AI finder failed: Notable \u2014 " + nothing);
    blank->startAIFinder();
    EXPECT_EQ(blank->state().aiFinderError, std::nullopt);
    EXPECT_TRUE(blank->state().isLoadingAIFinder);
}

TEST(WhatsNewSection, WithSummariesOffTheNotesAreFetchedAndAnAddressIsShown) {
    Harness h;
    h.autoSummarize = false;
    WhatsNewPresentation p = presentation("   ");
    p.releaseNotesTargetVersion = "V5.2";
    auto section = h.make(p);
    section->appear();
    EXPECT_FALSE(section->state().showingAISummary);
    EXPECT_EQ(section->content().text, "Fetching release notes\u2026");
    h.services.resolveAnswer = resolved(" ", Url::parse("https://example.com/notes"));
    h.finishNext();
    EXPECT_TRUE(h.jobs.empty());  // the finder is off
    EXPECT_EQ(section->state().resolvedNotes, h.services.resolveAnswer);
    WhatsNewCard remote = section->content();
    EXPECT_EQ(remote.kind, Kind::remoteNotes);
    EXPECT_EQ(remote.url->absoluteString(), "https://example.com/notes");
    EXPECT_EQ(remote.majorVersionScope, 5);
    EXPECT_EQ(section->versionLabel(), "vV5.2");
    EXPECT_FALSE(section->showsTabControl());
}

TEST(WhatsNewSection, NotesCardCutsToTheTargetMajorVersion) {
    Harness h;
    h.autoSummarize = false;
    auto section = h.make(presentation("## 5.2\n- Five two\n## 4.9\n- Four nine\n## 5.1\n- Five one", false));
    section->appear();
    EXPECT_TRUE(h.jobs.empty());  // text for another version, summaries off: nothing fetched
    const WhatsNewCard notes = section->content();
    EXPECT_EQ(notes.kind, Kind::notes);
    ASSERT_EQ(notes.targetVersion, "5.2");
    const std::string shown = WhatsNewSection::preparedNotesText(notes.text, notes.targetVersion);
    EXPECT_NE(shown.find("Five two"), std::string::npos);
    EXPECT_NE(shown.find("Five one"), std::string::npos);
    EXPECT_EQ(shown.find("Four nine"), std::string::npos);
}

TEST(WhatsNewSection, NoNotesSummaries) {
    struct Case {
        std::string summary;
        bool noNotes;
    };
    const std::vector<Case> cases = {
        {"TANDREL_NO_NOTES", true},
        {"  \nTANDREL_NO_NOTES \n", true},
        {"TANDREL_NO_NOTES The page holds no changes.", true},
        {"Sorry, I can\u2019t provide a summary.", true},
        {"THIS APP DOES NOT PROVIDE RELEASE NOTES.", true},
        {"tandrel_no_notes", false},
        {"Adds tabs and fixes a crash on launch.", false},
    };
    for (const Case& c : cases) EXPECT_EQ(WhatsNewSection::summaryIndicatesNoNotes(c.summary), c.noNotes) << c.summary;
}

TEST(WhatsNewSection, AttributionLinksOnlyToWebAddresses) {
    Harness h;
    h.services.cachedAnswer = AIFinderResult{"notes", "javascript:alert(1)", "Changelog"};
    auto section = h.make(presentation());
    section->appear();
    h.finishNext();
    ASSERT_TRUE(section->finderAttribution());
    EXPECT_EQ(section->finderAttribution()->link, std::nullopt);
    EXPECT_EQ(section->finderAttribution()->linkTitle, "Changelog");
}

}  // namespace
}  // namespace tandrel
