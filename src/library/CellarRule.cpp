#include "library/CellarRule.h"

#include <system_error>

namespace tandrel {

bool isCellarApp(const std::filesystem::path& installLocation) {
    std::error_code error;
    auto resolved = std::filesystem::weakly_canonical(installLocation, error);
    if (error) resolved = installLocation;
    return resolved.string().find("/Cellar/") != std::string::npos;
}

}  // namespace tandrel
