#include "sources/ElectronUpdaterParsing.h"

#include "base/Regex.h"

namespace tandrel::ElectronUpdaterParsing {

namespace {

const RegexOptions kLineOptions{.caseInsensitive = true, .multiline = true};

std::optional<std::string> firstValue(const Regex& pattern, std::string_view text) {
    const auto match = pattern.firstMatch(text);
    if (!match || match->groups.size() < 2 || !match->groups[1]) return std::nullopt;
    return *match->groups[1];
}

std::string trimQuotes(std::string_view value) {
    const auto isQuote = [](char c) { return c == '"' || c == '\''; };
    while (!value.empty() && isQuote(value.front())) value.remove_prefix(1);
    while (!value.empty() && isQuote(value.back())) value.remove_suffix(1);
    return std::string(value);
}

}  // namespace

std::optional<UpdateConfig> parseUpdateConfig(std::string_view text) {
    static const Regex urlLine = Regex::fromLiteral(R"(^\s*url:\s*([^\s#]+)\s*$)", kLineOptions);
    static const Regex ownerLine = Regex::fromLiteral(R"(^\s*owner:\s*([^\s#]+)\s*$)", kLineOptions);
    static const Regex repoLine = Regex::fromLiteral(R"(^\s*repo:\s*([^\s#]+)\s*$)", kLineOptions);

    if (const auto value = firstValue(urlLine, text)) {
        if (auto url = Url::parse(trimQuotes(*value))) return GenericFeed{std::move(*url)};
    }
    const auto owner = firstValue(ownerLine, text);
    const auto repo = firstValue(repoLine, text);
    if (owner && repo) return GitHubFeed{trimQuotes(*owner), trimQuotes(*repo)};
    return std::nullopt;
}

std::optional<ElectronUpdaterLatestInfo> parseLatestInfo(std::string_view text, const Url& baseURL) {
    static const Regex versionLine = Regex::fromLiteral(R"(^\s*version:\s*([0-9]+(?:\.[0-9]+)+)\s*$)", kLineOptions);
    static const Regex pathLine = Regex::fromLiteral(R"(^\s*path:\s*([^\s#]+)\s*$)", kLineOptions);

    auto version = firstValue(versionLine, text);
    if (!version) return std::nullopt;
    ElectronUpdaterLatestInfo info{std::move(*version), std::nullopt};
    if (const auto path = firstValue(pathLine, text)) info.downloadURL = baseURL.resolve(*path);
    return info;
}

}  // namespace tandrel::ElectronUpdaterParsing
