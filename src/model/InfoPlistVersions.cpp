/*
 * Picks the version and build to show for a bundle from its Info.plist, using the get-info text
 * when the short version seems to end in a build number. The two text checks guard that swap, and
 * both must pass.
 */
#include "model/InfoPlistVersions.h"

#include <vector>

#include "base/Text.h"

namespace tandrel {

namespace {

const std::string* textAt(const PropertyList::Dictionary& info, std::string_view key) {
    const auto found = info.find(key);
    return found == info.end() ? nullptr : found->second.asString();
}

}  // namespace

bool shortVersionLooksLikeBuildNumber(std::string_view text) {
    std::vector<std::int64_t> numbers;
    for (const auto& piece : splitNonEmpty(text, '.'))
        if (auto number = parseInt64(piece)) numbers.push_back(*number);
    // The count is tested first, which keeps back() off an empty list. "1.beta.100234" passes as 1
    // and 100234; "100234" alone fails.
    return (numbers.size() == 2 || numbers.size() == 3) && numbers.back() >= 100001;
}

bool isDottedNumericVersion(std::string_view text) {
    const auto pieces = splitNonEmpty(text, '.');
    if (pieces.size() < 3) return false;
    for (const auto& piece : pieces)
        if (!isUnicodeNumeric(std::string_view(piece))) return false;
    return true;
}

InfoPlistVersions readInfoPlistVersions(const PropertyList::Dictionary& info) {
    InfoPlistVersions result;
    const std::string* shortVersion = textAt(info, "CFBundleShortVersionString");
    result.version = shortVersion ? *shortVersion : "0.0.0";
    if (const std::string* build = textAt(info, "CFBundleVersion")) result.build = *build;
    const std::string* getInfo = textAt(info, "CFBundleGetInfoString");
    // "5.100234" with get-info "5.2.1" gives "5.2.1"; with "5.2.1 beta" the last piece is not
    // numeric, so "5.100234" stays.
    if (getInfo && !getInfo->empty() && shortVersionLooksLikeBuildNumber(result.version) &&
        isDottedNumericVersion(*getInfo))
        result.version = *getInfo;
    return result;
}

}  // namespace tandrel
