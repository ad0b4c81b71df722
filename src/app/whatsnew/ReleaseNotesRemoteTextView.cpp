/*
 * Loads release notes from a URL while the view is on screen and keeps the state that content()
 * turns into what is drawn. Fetching and formatting run through runInBackground, and the result is
 * posted back through the main executor. A generation number ties each answer to its load:
 * appearing, disappearing and changing the URL all advance it, so a late answer for an earlier
 * state is dropped.
 */
#include "app/whatsnew/ReleaseNotesRemoteTextView.h"

#include "base/MainExecutor.h"
#include "base/RequiredDependency.h"
#include "base/Text.h"
#include "releasenotes/ReleaseNotesFormatter.h"

namespace tandrel {

// Shared ownership is needed because startLoad calls weak_from_this; without it the weak pointer
// would be empty and every answer dropped.
std::shared_ptr<ReleaseNotesRemoteTextView> ReleaseNotesRemoteTextView::make(Url url,
                                                                             std::optional<std::int64_t> majorVersionScope,
                                                                             Dependencies dependencies) {
    return std::shared_ptr<ReleaseNotesRemoteTextView>(
        new ReleaseNotesRemoteTextView(std::move(url), majorVersionScope, std::move(dependencies)));
}

ReleaseNotesRemoteTextView::ReleaseNotesRemoteTextView(Url url, std::optional<std::int64_t> majorVersionScope,
                                                       Dependencies dependencies)
    : url_(std::move(url)), majorVersionScope_(majorVersionScope), dependencies_(std::move(dependencies)) {
    // Calling an empty std::function throws, so both are checked here rather than at the first
    // load.
    requireDependency(dependencies_.fetch ? &dependencies_.fetch : nullptr, "ReleaseNotesRemoteTextView", "fetch");
    requireDependency(dependencies_.runInBackground ? &dependencies_.runInBackground : nullptr,
                      "ReleaseNotesRemoteTextView", "runInBackground");
}

std::string ReleaseNotesRemoteTextView::formattedNotes(std::string_view raw, std::optional<std::int64_t> majorVersionScope) {
    std::string text = ReleaseNotesFormatter::displayText(raw);
    // The version scope is applied before the section limit; the other way round, the limit could
    // cut off the section of an older major version.
    if (majorVersionScope) text = ReleaseNotesFormatter::sectionForVersion(text, *majorVersionScope);
    return ReleaseNotesFormatter::limitToLatestSections(text, kMaximumSections);
}

ReleaseNotesRemoteTextView::Content ReleaseNotesRemoteTextView::content() const {
    switch (state_) {
        case LoadState::idle:
        case LoadState::loading: return {Content::Kind::loading, {}};
        case LoadState::failed: return {Content::Kind::failed, {}};
        case LoadState::loaded:
            // A load that succeeded with only white space is reported as having no notes, distinct
            // from a failure.
            if (trimWhitespace(loadedText_).empty()) return {Content::Kind::noNotes, {}};
            return {Content::Kind::text, loadedText_};
    }
    return {};
}

void ReleaseNotesRemoteTextView::appear() {
    if (onScreen_) return;
    onScreen_ = true;
    startLoad();
}

void ReleaseNotesRemoteTextView::disappear() {
    // A repeated call must not advance the generation again, and appear() likewise starts one load
    // per appearance.
    if (!onScreen_) return;
    onScreen_ = false;
    ++generation_;  // the running load's answer is dropped
}

void ReleaseNotesRemoteTextView::setURL(Url url) {
    if (url.absoluteString() == url_.absoluteString()) return;
    url_ = std::move(url);
    ++generation_;
    // Off screen only the address is stored; the next appear() loads it.
    if (onScreen_) startLoad();
}

void ReleaseNotesRemoteTextView::startLoad() {
    // If the load for one URL took number 1, setURL raises it to 2 and this line to 3, so the
    // answer carrying 1 no longer matches.
    const std::uint64_t generation = ++generation_;
    ++loadRuns_;
    setState(LoadState::loading);
    std::weak_ptr<ReleaseNotesRemoteTextView> weak = weak_from_this();
    // The job gets copies of the URL, scope and fetch function and only a weak pointer, so it
    // neither touches the members nor keeps the view alive. The main executor is held by reference
    // and must outlive the job.
    dependencies_.runInBackground([weak, generation, url = url_, scope = majorVersionScope_,
                                   fetch = dependencies_.fetch, &main = dependencies_.main] {
        std::expected<std::string, std::string> fetched = fetch(url);
        std::optional<std::string> text;
        if (fetched) text = formattedNotes(*fetched, scope);
        main.post([weak, generation, text = std::move(text)]() mutable {
            const auto self = weak.lock();
            // Checked inside the posted call, right before the state changes, so a URL change or
            // disappearance while the answer was queued still counts.
            if (!self || self->generation_ != generation) return;
            if (text) {
                self->setState(LoadState::loaded, std::move(*text));
            } else {
                self->setState(LoadState::failed);
            }
        });
    });
}

void ReleaseNotesRemoteTextView::setState(LoadState state, std::string text) {
    state_ = state;
    loadedText_ = std::move(text);
    // Emitted after both fields are set, so a listener calling content() sees a matching state and
    // text.
    changed.emit();
}

}  // namespace tandrel
