#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/HttpClient.h"

namespace tandrel::test {

// The environment entries that give the real program a home of a test's own: HOME and the XDG
// configuration, data, state and cache folders below it, and its runtime folder `home/run` (which
// the caller makes, 0700).
std::vector<std::string> programHomeEnvironment(const std::filesystem::path& home);

// A client configuration's connect-to table as TANDREL_HTTP_CONNECT_TO takes it (comma-separated).
std::string connectToVariable(const HttpClientConfig& config);

}  // namespace tandrel::test
