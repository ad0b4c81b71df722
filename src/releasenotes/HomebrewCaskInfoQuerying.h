#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tandrel {

// What the release-notes resolver asks of the process-wide Homebrew cask index: the catalogue
// record of one cask. The index loads itself when needed and matches the token in lower case; its
// failures show here only as no record.
class HomebrewCaskInfoQuerying {
public:
    struct CaskInfo {
        std::optional<std::string> homepage;  // as the catalogue writes them
        std::optional<std::string> url;
    };

    virtual ~HomebrewCaskInfoQuerying() = default;
    virtual std::optional<CaskInfo> caskInfo(std::string_view token) = 0;
};

}  // namespace tandrel
