#pragma once

#include <string_view>

namespace tandrel {

// Names the way the file manager orders them: the language's order ignoring case, runs of digits
// by their value ("App 2" before "App 10"). <0, 0, >0.
int compareNamesNumerically(std::string_view a, std::string_view b);

}  // namespace tandrel
