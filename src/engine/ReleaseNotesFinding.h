#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace tandrel {

// One update whose release notes the AI finder is asked for ahead of the user.
struct FinderCandidate {
    std::string appName;
    std::string bundleId;
    std::string version;                     // the update's version, else the installed one
    std::optional<std::string> homepageURL;  // absolute text

    bool operator==(const FinderCandidate&) const = default;
};

// The AI side of the release notes as the engine's pre-warm needs it (the AI client implements
// it). Thread-safe.
class ReleaseNotesFinding {
public:
    virtual ~ReleaseNotesFinding() = default;
    // Whether the text says nothing beyond stock phrases ("Bug fixes and improvements."). Pure.
    virtual bool looksGeneric(std::string_view text) const = 0;
    // Asks for the candidate's notes so that a later reader finds them kept; the answer and any
    // failure are dropped. Blocks until the request has ended; `stop` ends a request of its own.
    virtual void prefetchReleaseNotes(const FinderCandidate& candidate, std::stop_token stop) = 0;
};

}  // namespace tandrel
