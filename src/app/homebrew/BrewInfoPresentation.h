#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Url.h"
#include "homebrew/BrewInfoData.h"

namespace tandrel {

// What the brew info view shows for one package: its header texts, the summary pills, the links
// it may open and the install command it copies. Addresses come from brew's text, which a tap
// controls: only http and https addresses are ever opened; anything else is shown unlinked.
struct BrewInfoPresentation {
    struct Pill {
        std::string icon;
        std::string label;
        std::optional<Url> url;  // opened on a click; none: the pill does not react
    };

    std::string packageName;
    std::string kind;  // "formula" or "cask"
    BrewInfoData parsed;
    std::string symbol;     // "testtube.2" or "shippingbox.fill"
    std::string kindTitle;  // "Homebrew Formula" or "Homebrew Cask"
    bool orangeTint = false;
    std::vector<Pill> pills;              // empty: no pills row
    std::optional<Url> homepage;          // an http(s) home page, else none (no "Homepage" link)
    std::string sourceText;               // the "Source" section's text (empty: no section)
    std::optional<Url> sourceLink;        // where it leads; none: shown unlinked
    std::string dependenciesTitle;        // "Dependencies (n)"

    static BrewInfoPresentation make(std::string packageName, std::string kind, std::string_view rawInfo);

    // "brew install --formula|--cask NAME"; a name outside the Homebrew name pattern is quoted
    // for the shell.
    std::string installCommand() const;
    // The formulae site's page of the package (its name percent-encoded as one path segment).
    static std::optional<Url> packagePage(std::string_view kind, std::string_view name);
    // The licence list's page of a licence text.
    static std::optional<Url> licensePage(std::string_view license);
    // The address when it is an http or https one, else none.
    static std::optional<Url> webLink(std::string_view text);
};

// The flow of chips in rows: children left to right, a new line when the next would pass the
// width (strictly), lines `spacing` apart.
struct FlowLayout {
    struct Size {
        double width = 0, height = 0;
        bool operator==(const Size&) const = default;
    };
    struct Point {
        double x = 0, y = 0;
        bool operator==(const Point&) const = default;
    };
    double spacing = 0;

    // The width is the proposed one (infinity without a proposal).
    Size sizeThatFits(std::optional<double> proposedWidth, const std::vector<Size>& children) const;
    // Top-left corners inside bounds starting at (minX, minY) and ending at maxX.
    std::vector<Point> place(double minX, double minY, double maxX, const std::vector<Size>& children) const;
};

}  // namespace tandrel
