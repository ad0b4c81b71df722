/*
 * Turns brew's info text for one package into the texts, pills and links of a view, and arranges
 * chips in wrapped rows. make() parses the raw text once and derives the other values from the
 * result; addresses found in that text pass through webLink() before they become links. The two
 * FlowLayout methods are separate from this: one measures, the other places, and both must keep
 * the same wrapping rule or the measured height no longer fits the placed chips.
 */
#include "app/homebrew/BrewInfoPresentation.h"

#include <algorithm>

#include "base/LocaleFormats.h"
#include "base/Text.h"
#include "homebrew/BrewJob.h"
#include "settings/Localization.h"

namespace tandrel {

namespace {

constexpr std::string_view kFormulaeSite = "https://formulae.brew.sh";
constexpr std::string_view kHomebrewSite = "https://brew.sh/";
constexpr std::string_view kLicenseList = "https://spdx.org";

// A single quote cannot be escaped inside single quotes, so each one closes the string, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shellQuoted(std::string_view text) {
    std::string quoted = "'";
    for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

}  // namespace

std::optional<Url> BrewInfoPresentation::webLink(std::string_view text) {
    auto url = Url::parse(text);
    if (!url) return std::nullopt;
    const std::string scheme = toLower(url->scheme());
    if (scheme != "http" && scheme != "https") return std::nullopt;
    return url;
}

std::optional<Url> BrewInfoPresentation::packagePage(std::string_view kind, std::string_view name) {
    return Url::parse(std::string(kFormulaeSite) + (kind == "cask" ? "/cask/" : "/formula/") +
                      Url::percentEncodePathSegment(name));
}

std::optional<Url> BrewInfoPresentation::licensePage(std::string_view license) {
    return Url::parse(std::string(kLicenseList) + "/licenses/" + Url::percentEncodePathSegment(license) + ".html");
}

BrewInfoPresentation BrewInfoPresentation::make(std::string packageName, std::string kind, std::string_view rawInfo) {
    BrewInfoPresentation p;
    p.packageName = std::move(packageName);
    p.kind = std::move(kind);
    // Reads p.kind because the parameter was moved from on the line before.
    p.parsed = BrewInfoData::parse(rawInfo, p.kind);
    const bool formula = p.kind == "formula";
    p.symbol = formula ? "testtube.2" : "shippingbox.fill";
    p.kindTitle = localized(formula ? "Homebrew Formula" : "Homebrew Cask");
    p.orangeTint = formula;
    // With neither a version nor a licence there are no pills at all, even for a bottled or
    // installed package.
    if (!p.parsed.version.empty() || p.parsed.license) {
        if (!p.parsed.version.empty()) p.pills.push_back({"tag", p.parsed.version, packagePage(p.kind, p.packageName)});
        if (p.parsed.isBottled) p.pills.push_back({"shippingbox", localized("Bottled"), std::nullopt});
        if (p.parsed.license) p.pills.push_back({"doc.text", *p.parsed.license, licensePage(*p.parsed.license)});
        if (p.parsed.isInstalled) p.pills.push_back({"checkmark.circle.fill", localized("Installed"), std::nullopt});
    }
    if (p.parsed.homepage) p.homepage = webLink(p.parsed.homepage->absoluteString());
    if (p.parsed.sourceURL) {
        p.sourceText = *p.parsed.sourceURL;
        // Text that does not parse as an address at all links to Homebrew's own site instead.
        if (Url::parse(p.sourceText))
            p.sourceLink = webLink(p.sourceText);  // a file: or custom address stays unlinked
        else
            p.sourceLink = Url::parse(kHomebrewSite);
    }
    p.dependenciesTitle = localized("Dependencies (") + formatCount(std::int64_t(p.parsed.dependencies.size())) + ")";
    return p;
}

std::string BrewInfoPresentation::installCommand() const {
    const std::string name = isValidHomebrewPackageName(packageName) ? packageName : shellQuoted(packageName);
    return "brew install " + std::string(kind == "formula" ? "--formula" : "--cask") + " " + name;
}

// With width 100, spacing 10 and children 60, 30 and 20 wide, the second ends exactly at 100 and
// stays; the third would end at 130 and wraps.
FlowLayout::Size FlowLayout::sizeThatFits(std::optional<double> proposedWidth, const std::vector<Size>& children) const {
    const double width = proposedWidth.value_or(std::numeric_limits<double>::infinity());
    double x = 0, y = 0, lineHeight = 0;
    for (const auto& child : children) {
        // The x > 0 test keeps a child wider than the whole row from leaving an empty row above
        // itself.
        if (x > 0 && x + child.width > width) {
            y += lineHeight + spacing;
            x = 0;
            lineHeight = 0;
        }
        x += child.width + spacing;
        lineHeight = std::max(lineHeight, child.height);
    }
    return {width, y + lineHeight};
}

// Returns one point per child, in the children's order. The wrapping test is the one in
// sizeThatFits(), shifted by minX.
std::vector<FlowLayout::Point> FlowLayout::place(double minX, double minY, double maxX,
                                                 const std::vector<Size>& children) const {
    std::vector<Point> points;
    double x = minX, y = minY, lineHeight = 0;
    for (const auto& child : children) {
        if (x + child.width > maxX && x > minX) {
            x = minX;
            y += lineHeight + spacing;
            lineHeight = 0;
        }
        points.push_back({x, y});
        x += child.width + spacing;
        lineHeight = std::max(lineHeight, child.height);
    }
    return points;
}

}  // namespace tandrel
