#pragma once

#include <filesystem>

namespace tandrel {

// Whether an application lives in Homebrew's Cellar: the install location, with its symbolic
// links resolved as far as they exist, contains "/Cellar/" (case-sensitive).
bool isCellarApp(const std::filesystem::path& installLocation);

}  // namespace tandrel
