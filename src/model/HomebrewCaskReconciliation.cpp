/*
 * Reads brew's JSON report on one cask and accepts it only as confirmation that the installed
 * version is the current one. parseHomebrewCaskInfo checks the shape, the token and the field
 * types, then passes the filled record to homebrewVersionsMatch. Each failed check gives none, so
 * a caller cannot tell an outdated cask from unreadable output.
 */
#include "model/HomebrewCaskReconciliation.h"

#include "base/Json.h"
#include "base/Text.h"

namespace tandrel {

namespace {

// "1.2,345" becomes "1.2"; without a comma find returns npos and substr keeps the whole text.
std::string cutVersion(std::string_view version) { return trimWhitespace(version.substr(0, version.find(','))); }

}  // namespace

bool homebrewVersionsMatch(const HomebrewCaskReconciliation& reconciliation) {
    const std::string installed = cutVersion(reconciliation.installedVersion);
    // Without the empty test, ",1" and ",2" would both be cut to nothing and count as equal.
    return !installed.empty() && installed == cutVersion(reconciliation.currentVersion) && !reconciliation.isOutdated;
}

std::optional<HomebrewCaskReconciliation> parseHomebrewCaskInfo(std::string_view data, std::string_view token) {
    const auto parsed = parseJson(data, data.size());
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const nlohmann::json& root = *parsed;
    const auto casks = root.find("casks");
    if (casks == root.end() || !casks->is_array() || casks->size() != 1 || !casks->front().is_object())
        return std::nullopt;
    const nlohmann::json& cask = casks->front();
    const auto field = [&cask](const char* key) -> const nlohmann::json* {
        const auto found = cask.find(key);
        return found == cask.end() ? nullptr : &*found;
    };
    const auto* caskToken = field("token");
    if (caskToken == nullptr || !caskToken->is_string() || toLower(caskToken->get<std::string>()) != toLower(token))
        return std::nullopt;
    const auto* version = field("version");
    const auto* installed = field("installed");
    const auto* outdated = field("outdated");
    // brew reports a null "installed" for a cask that is not installed, which ends here because
    // null is not a string.
    if (version == nullptr || !version->is_string() || installed == nullptr || !installed->is_string() ||
        outdated == nullptr || !outdated->is_boolean())
        return std::nullopt;
    HomebrewCaskReconciliation reconciliation{installed->get<std::string>(), version->get<std::string>(),
                                              outdated->get<bool>()};
    if (!homebrewVersionsMatch(reconciliation)) return std::nullopt;
    return reconciliation;
}

}  // namespace tandrel
