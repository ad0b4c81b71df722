#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <string_view>

namespace tandrel {

// The light-hearted lines of the list's placeholders. Each placeholder draws one at random when it
// takes its place and keeps it while it stays.
namespace ListPlaceholderMessages {

inline constexpr std::array<std::string_view, 12> allCaughtUp = {
    "Nothing to update. Your apps are behaving suspiciously well.",
    "All quiet on the update front. Enjoy the silence.",
    "No updates today. The update gremlins have been defeated.",
    "Everything\u2019s current. Go touch some grass.",
    "You\u2019re all set. The software gods are pleased (for now).",
    "Zero updates. Either you\u2019re very diligent or very lucky.",
    "All apps are up to date. Time to find a new hobby.",
    "Nothing to see here. Move along, move along.",
    "Your apps are so fresh they could be on a magazine cover.",
    "Wow, everything is up to date. Who even are you?",
    "No updates available. This computer thanks you for your service.",
    "All caught up. Maybe go make yourself a nice cup of coffee.",
};

inline constexpr std::array<std::string_view, 6> emptyCategory = {
    "Nothing here yet. This category is taking a well-deserved nap.",
    "It's quiet in here. Almost too quiet.",
    "No apps in sight. They must be hiding somewhere else.",
    "This shelf is empty. Check back later, maybe?",
    "Tumbleweeds. Not a single app to be found.",
    "Looks like this category is on vacation.",
};

// A uniform draw from 0 to count - 1; the program's source is the system's random generator.
using RandomIndex = std::function<std::size_t(std::size_t count)>;
RandomIndex systemRandom();

}  // namespace ListPlaceholderMessages

}  // namespace tandrel
