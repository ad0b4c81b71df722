#pragma once

#include <optional>
#include <string>

#include "base/Url.h"

namespace tandrel {

// One item of an RSS, Atom or JSON Feed document.
struct ReleaseNotesFeedEntry {
    std::optional<std::string> title;
    std::optional<Url> link;  // http or https only
    std::optional<std::string> content;  // HTML or plain text, as the feed carries it

    bool operator==(const ReleaseNotesFeedEntry&) const = default;
};

}  // namespace tandrel
