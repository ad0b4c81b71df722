#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/Observable.h"
#include "base/Url.h"

namespace tandrel {

class MainExecutor;

// Release notes that live on a web page: loads the page's text, normalises it, narrows it to one
// major version when a scope is given, keeps the ten newest version sections, and says what to
// show: a spinner while loading, a short failure notice, "no notes" for an empty result, or the
// text. A load runs while the view is on screen and belongs to the address's absolute text:
// leaving the screen cancels it, a different address cancels it and starts another, the same
// address again starts nothing. A cancelled run's answer is dropped, so a slow old run never
// overwrites a newer one. State lives on the main thread. Create with make().
class ReleaseNotesRemoteTextView : public std::enable_shared_from_this<ReleaseNotesRemoteTextView> {
public:
    // The page's plain text, or any failure (its text is not shown). Blocks; called off the main
    // thread.
    using Fetch = std::function<std::expected<std::string, std::string>(const Url&)>;

    struct Dependencies {
        MainExecutor& main;
        Fetch fetch;
        // Runs the fetch on a background thread.
        std::function<void(std::function<void()>)> runInBackground;
    };

    enum class LoadState { idle, loading, loaded, failed };

    // What the view draws.
    struct Content {
        enum class Kind { loading, failed, noNotes, text };
        Kind kind = Kind::loading;
        std::string text;  // the notes, for `text`
        bool operator==(const Content&) const = default;
    };

    static constexpr int kMaximumSections = 10;

    static std::shared_ptr<ReleaseNotesRemoteTextView> make(Url url, std::optional<std::int64_t> majorVersionScope,
                                                            Dependencies dependencies);

    const Url& url() const { return url_; }
    const std::optional<std::int64_t>& majorVersionScope() const { return majorVersionScope_; }
    LoadState state() const { return state_; }
    const std::string& loadedText() const { return loadedText_; }
    Content content() const;
    // How many load runs have started (each one fetches once).
    int loadRuns() const { return loadRuns_; }

    // The view came on screen: a load run starts.
    void appear();
    // The view left the screen: the run is cancelled.
    void disappear();
    // A new address: when its absolute text differs, the running load is cancelled and, while on
    // screen, a new one starts. The same text changes nothing.
    void setURL(Url url);

    // Emitted on the main thread after the state changed.
    Signal<> changed;

    // The page's text as the view shows it: display text, then the major version's sections when a
    // scope is given, then the ten newest sections.
    static std::string formattedNotes(std::string_view raw, std::optional<std::int64_t> majorVersionScope);

    // The texts the view shows.
    static constexpr std::string_view kLoadingText = "Loading release notes\u2026";
    static constexpr std::string_view kFailedTitle = "Couldn\u2019t load release notes.";
    static constexpr std::string_view kFailedMessage = "Try again in a moment.";
    static constexpr std::string_view kNoNotesText = "No release notes were provided for this version.";
    static constexpr std::string_view kFailedSymbol = "wifi.exclamationmark";

private:
    ReleaseNotesRemoteTextView(Url url, std::optional<std::int64_t> majorVersionScope, Dependencies dependencies);
    void startLoad();
    void setState(LoadState state, std::string text = {});

    Url url_;
    std::optional<std::int64_t> majorVersionScope_;
    Dependencies dependencies_;
    LoadState state_ = LoadState::idle;
    std::string loadedText_;
    bool onScreen_ = false;
    std::uint64_t generation_ = 0;
    int loadRuns_ = 0;
};

}  // namespace tandrel
