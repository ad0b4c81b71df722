#pragma once

#include <string>
#include <string_view>

namespace tandrel::test {

// The path of a file under tests/fixtures.
std::string fixturePath(std::string_view relative);

}  // namespace tandrel::test
