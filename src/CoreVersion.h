#pragma once

namespace tandrel {

// The program's own version, shown in logs and sent with requests.
inline constexpr const char* kTandrelVersion = "0.1.0";

const char* coreVersion();

}  // namespace tandrel
