/*
 * Sets up the resolver's services and holds the rules its resolution steps share: comparing
 * versions, checking addresses, finding and reading feeds, and cutting one version's section out
 * of a page. The functions after the constructor use only their arguments and patterns compiled on
 * first use. For a page, control goes from looksLikeReleaseNotesPage to versionSectionText, which
 * lists the headings, picks one by version and turns the markup up to the next heading into text.
 */
#include "releasenotes/ReleaseNotesResolver.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/Json.h"
#include "base/Regex.h"
#include "base/Text.h"
#include "process/ShellExecutor.h"
#include "releasenotes/ReleaseNotesDiscoveryEngine.h"
#include "releasenotes/ReleaseNotesFormatter.h"
#include "releasenotes/ReleaseNotesXMLFeedParser.h"

#include <nlohmann/json.hpp>

namespace tandrel {

ReleaseNotesResolver::ReleaseNotesResolver(ReleaseNotesCache& cache, std::shared_ptr<ShellExecutor> shellExecutor,
                                           Services services)
    : cache_(cache), shellExecutor_(std::move(shellExecutor)), services_(std::move(services)) {
    // Defaults fill only the services left null, and both share the given HTTP service. `services`
    // has already been moved from, so the body must read services_. The cask catalog gets no
    // default, and its user checks it for null.
    if (!services_.appStoreLookup) services_.appStoreLookup = std::make_shared<ITunesLookup>(services_.http);
    if (!services_.discoveryEngine) {
        services_.discoveryEngine = std::make_shared<ReleaseNotesDiscoveryEngine>(services_.http);
    }
}

// --- version rules ---

std::optional<ReleaseNotesResolver::NormalizedVersion> ReleaseNotesResolver::normalizedVersion(std::string_view input) {
    // Reduces a version to three numbers and an optional build. "Version 2.1 (345)" loses its
    // prefix, "2.1" is padded to 2.1.0, and the number in parentheses becomes build 345.
    std::string text = trimWhitespace(input);
    if (text.empty()) return std::nullopt;
    const std::string lower = toLower(text);
    if (lower.starts_with("version ")) {
        // The prefix is measured in `text`, not in `lower`, because lowercasing can change how
        // many bytes a character takes.
        text.erase(0, graphemePrefix(text, 8).size());
    } else if (lower.starts_with("v")) {
        text.erase(0, graphemePrefix(text, 1).size());
    }
    static const Regex numbers = Regex::fromLiteral(R"((\d+)(?:\.(\d+))?(?:\.(\d+))?)");
    const auto match = numbers.firstMatch(text);
    if (!match) return std::nullopt;
    std::vector<std::string> pieces = splitNonEmpty(match->text(), '.');
    // A match has one to three parts, so this only ever pads: "3" becomes 3.0.0 and equals "3.0".
    pieces.resize(3, "0");
    NormalizedVersion out{pieces[0] + "." + pieces[1] + "." + pieces[2], std::nullopt};

    static const Regex buildWord = Regex::fromLiteral(R"((?:build\s*|[(\[])(\d+)(?:[)\]])?)", {.caseInsensitive = true});
    static const Regex plusBuild = Regex::fromLiteral(R"(\+(\d+)\b)", {.caseInsensitive = true});
    // A number after "build" or an opening bracket comes first; the plus form, as in 2.1+77, is
    // read only when there is none.
    if (auto build = buildWord.firstMatch(text)) {
        out.build = build->group(1);
    } else if (auto plus = plusBuild.firstMatch(text)) {
        out.build = plus->group(1);
    }
    return out;
}

bool ReleaseNotesResolver::versionMatches(std::string_view a, std::string_view b) {
    const auto left = normalizedVersion(a);
    const auto right = normalizedVersion(b);
    // Text without any digits matches nothing, not even itself.
    if (!left || !right || left->version != right->version) return false;
    // A build counts only when both sides have one. The rule is therefore not transitive: 2.1
    // matches both 2.1 (5) and 2.1 (6), but those two do not match each other.
    if (!left->build || !right->build) return true;
    return *left->build == *right->build;
}

std::vector<std::string> ReleaseNotesResolver::versionNumbers(std::string_view text) {
    // At least one dot is required, so a lone number such as a year is not taken for a version.
    static const Regex pattern = Regex::fromLiteral(R"(\b\d+\.\d+(?:\.\d+)?\b)");
    std::vector<std::string> out;
    for (const RegexMatch& match : pattern.allMatches(text)) out.push_back(match.text());
    return out;
}

// Numbers are compared by versionMatches, so a target of 2.1 is found in "Version 2.1.0". The
// numbers taken from the text carry no build, so a build in the target is ignored here.
bool ReleaseNotesResolver::textMentionsVersion(std::string_view version, std::string_view text) {
    const auto numbers = versionNumbers(text);
    return std::any_of(numbers.begin(), numbers.end(),
                       [&](const std::string& number) { return versionMatches(version, number); });
}

// --- addresses ---

bool ReleaseNotesResolver::isWebURL(const Url& url) {
    const std::string scheme = toLower(url.scheme());
    // Callers rely on the host being present: releaseNotesLinks dereferences it straight after
    // this check.
    return (scheme == "http" || scheme == "https") && url.host() && !url.host()->empty();
}

std::optional<Url> ReleaseNotesResolver::webURL(std::string_view text) {
    auto url = Url::parse(text);
    if (!url || !isWebURL(*url)) return std::nullopt;
    return url;
}

// --- feed and page extraction ---

namespace {

// The value of one attribute inside a piece of markup; unquoted values are not read.
std::optional<std::string> attributeIn(std::string_view markup, std::string_view attribute) {
    // The patterns are built once, for these five names. `at` throws for any other name, so a new
    // attribute must be added to the list first.
    static const std::map<std::string_view, Regex> patterns = [] {
        std::map<std::string_view, Regex> built;
        for (const std::string_view name : {"rel", "type", "href", "aria-label", "title"}) {
            built.emplace(name, Regex::fromLiteral(std::string(name) + R"(\s*=\s*['"]([^'"]+)['"])",
                                                   {.caseInsensitive = true}));
        }
        return built;
    }();
    const auto match = patterns.at(attribute).firstMatch(markup);
    if (!match) return std::nullopt;
    return match->group(1);
}

// Case-sensitive: callers lowercase the text beforehand, and the needles must be written in lower
// case.
bool containsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
    return std::any_of(needles.begin(), needles.end(),
                       [&](std::string_view needle) { return text.find(needle) != std::string_view::npos; });
}

std::string siteRoot(const Url& url) {
    // The host must be present; commonFeedURLs checks that before calling.
    std::string host = *url.host();
    // A colon inside a host means an IPv6 address, which must stand in brackets in a URL.
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return url.scheme() + "://" + host;
}

}  // namespace

const std::vector<std::string_view>& ReleaseNotesResolver::feedContentTypes() {
    // Written in lower case because feedLinks lowercases the type before comparing.
    static const std::vector<std::string_view> types = {"application/rss+xml", "application/atom+xml",
                                                        "application/xml",     "text/xml",
                                                        "application/json",    "application/feed+json"};
    return types;
}

std::vector<Url> ReleaseNotesResolver::feedLinks(std::string_view html, const Url& pageURL) {
    static const Regex linkElement = Regex::fromLiteral("<link[^>]+>", {.caseInsensitive = true});
    std::vector<Url> out;
    for (const RegexMatch& match : linkElement.tagMatches(html, {.names = {"link"}})) {
        const std::string element = match.text();
        const auto rel = attributeIn(element, "rel");
        const auto type = attributeIn(element, "type");
        const auto href = attributeIn(element, "href");
        if (!rel || !type || !href) continue;
        // `rel` may hold several words, so it is searched, not compared. The type below must match
        // exactly, so one with a charset parameter is skipped.
        if (toLower(*rel).find("alternate") == std::string::npos) continue;
        const auto& types = feedContentTypes();
        if (std::find(types.begin(), types.end(), toLower(*type)) == types.end()) continue;
        // Any scheme is listed here: a feed address is only read through fetchPage, which refuses
        // everything but http and https, so the refusal shows in the evidence.
        auto url = pageURL.resolve(*href);
        if (!url) continue;
        out.push_back(std::move(*url));
    }
    return uniqueURLs(out);
}

std::vector<Url> ReleaseNotesResolver::commonFeedURLs(const Url& homepage) {
    if (homepage.scheme().empty() || !homepage.host() || homepage.host()->empty()) return {};
    // Only the site root is used, so a homepage deep in a site still yields addresses such as
    // /feed.xml at the top.
    const auto root = Url::parse(siteRoot(homepage));
    if (!root) return {};
    std::vector<Url> out;
    for (const std::string_view path : {"/releases.xml", "/releases.json", "/feed.xml", "/rss.xml", "/atom.xml"}) {
        if (auto url = root->resolve(path)) out.push_back(std::move(*url));
    }
    return out;
}

std::vector<Url> ReleaseNotesResolver::uniqueURLs(const std::vector<Url>& urls) {
    std::set<std::string> seen;
    std::vector<Url> out;
    for (const Url& url : urls) {
        // Keeps the first of equal addresses and the order of the rest. Addresses are compared as
        // text, so two that differ only in a trailing slash both stay.
        if (seen.insert(url.absoluteString()).second) out.push_back(url);
    }
    return out;
}

int ReleaseNotesResolver::linkScore(std::string_view hrefInput, std::string_view textInput,
                                    std::string_view ariaInput, std::string_view titleInput) {
    const std::string href = toLower(hrefInput);
    const std::string text = toLower(textInput);
    const std::string aria = toLower(ariaInput);
    const std::string title = toLower(titleInput);
    const std::string all = href + " " + text + " " + aria + " " + title;
    // Zero means the link does not speak of release notes at all, and releaseNotesLinks drops it.
    // Past this point the score is at least 1.
    if (!containsAny(all, {"release notes", "release-notes", "releasenotes", "changelog", "change log", "what's new",
                           "whats new", "whatsnew"})) {
        return 0;
    }
    // For example, a link to /changelog with the text "Changelog" scores 6 + 4 = 10, while
    // /changelog.xml without text scores 6 - 2 = 4.
    int score = containsAny(href, {"releasenotes", "release-notes", "changelog", "whatsnew"}) ? 6 : 0;
    if (containsAny(text, {"release notes", "changelog", "what's new", "whats new"})) score += 4;
    // The label and the title together add 3 at most, so repeating the phrase in both gains
    // nothing.
    if (aria.find("release notes") != std::string::npos) {
        score += 3;
    } else if (title.find("release notes") != std::string::npos) {
        score += 3;
    }
    if (containsAny(href, {"product=", "app="})) score += 1;
    if (href.ends_with(".xml") || href.ends_with(".rss") || href.ends_with(".atom") || href.ends_with(".json")) {
        score -= 2;
    }
    // Keeps a weak link apart from the zero above: a .xml address whose only hint is the label
    // "changelog" would otherwise score -2.
    return std::max(score, 1);
}

std::vector<Url> ReleaseNotesResolver::releaseNotesLinks(std::string_view html, const Url& pageURL) {
    const auto pageHost = pageURL.host();
    if (!pageHost || pageHost->empty()) return {};
    const std::string host = toLower(*pageHost);

    static const Regex anchor =
        Regex::fromLiteral(R"(<a\b[^>]*href\s*=\s*['"]([^'"]+)['"][^>]*>(.*?)</a>)", {.caseInsensitive = true, .dotAll = true});
    static const Regex spaces = Regex::fromLiteral(R"(\s+)");

    struct Candidate {
        Url url;
        int score;
    };
    // Keyed by absolute address, so a page linked several times appears once, with its best score.
    std::map<std::string, Candidate> candidates;
    for (const RegexMatch& match : anchor.tagMatches(html, {.names = {"a"}, .wordBoundary = true, .closings = {"</a>"}})) {
        const std::string href = trimWhitespace(match.group(1));
        auto url = pageURL.resolve(href);
        // Only links to the page's own host are kept, and a subdomain counts as another host. The
        // web check must come before the host is dereferenced.
        if (!url || !isWebURL(*url) || toLower(*url->host()) != host) continue;
        // Tags become spaces so that words from neighbouring elements do not run together and hide
        // a phrase; the runs of spaces this leaves are collapsed below.
        std::string text = replacingTags(match.group(2), " ");
        for (std::size_t at = 0; (at = text.find("&nbsp;", at)) != std::string::npos;) text.replace(at, 6, " ");
        text = trimWhitespace(spaces.replaceAll(text, " "));
        const std::string element = match.text();
        const int score = linkScore(href, text, attributeIn(element, "aria-label").value_or(""),
                                    attributeIn(element, "title").value_or(""));
        if (score == 0) continue;
        // Taken before the address is moved into the map.
        const std::string key = url->absoluteString();
        const auto found = candidates.find(key);
        if (found == candidates.end()) {
            candidates.emplace(key, Candidate{std::move(*url), score});
        } else if (score > found->second.score) {
            found->second.score = score;
        }
    }
    std::vector<Candidate> ordered;
    for (auto& [key, candidate] : candidates) ordered.push_back(std::move(candidate));
    // Equal scores are ordered by address, so the same links always come out in the same order.
    std::stable_sort(ordered.begin(), ordered.end(), [](const Candidate& a, const Candidate& b) {
        if (a.score != b.score) return a.score > b.score;
        return a.url.absoluteString() < b.url.absoluteString();
    });
    std::vector<Url> out;
    for (Candidate& candidate : ordered) out.push_back(std::move(candidate.url));
    return uniqueURLs(out);
}

bool ReleaseNotesResolver::looksLikeJSON(std::string_view body, const std::optional<std::string>& contentType) {
    // The declared type decides before the body is looked at. A body that is not JSON after all
    // then gives parseJSONFeed nothing to parse, and the feed comes out empty.
    if (contentType && toLower(*contentType).find("json") != std::string::npos) return true;
    if (!isValidUTF8(body)) return false;
    const std::string trimmed = trimWhitespace(body);
    return !trimmed.empty() && (trimmed.front() == '{' || trimmed.front() == '[');
}

std::vector<ReleaseNotesFeedEntry> ReleaseNotesResolver::parseJSONFeed(std::string_view body) {
    const auto parsed = parseJson(body, body.size());
    if (!parsed || !parsed->is_object()) return {};
    const nlohmann::json& document = *parsed;
    const auto items = document.find("items");
    if (items == document.end() || !items->is_array()) return {};
    auto text = [](const nlohmann::json& item, const char* key) -> std::optional<std::string> {
        const auto found = item.find(key);
        if (found == item.end() || !found->is_string()) return std::nullopt;
        return found->get<std::string>();
    };
    std::vector<ReleaseNotesFeedEntry> out;
    for (const auto& item : *items) {
        // One item that is not an object rejects the whole feed, including the entries already
        // read.
        if (!item.is_object()) return {};
        ReleaseNotesFeedEntry entry;
        entry.title = text(item, "title");
        entry.content = text(item, "content_html");
        // HTML content is preferred, and plain text is read only when there is none. The address
        // below works the same way, and one that is not a web address leaves the link empty.
        if (!entry.content) entry.content = text(item, "content_text");
        auto address = text(item, "url");
        if (!address) address = text(item, "external_url");
        if (address) entry.link = webURL(*address);
        out.push_back(std::move(entry));
    }
    return out;
}

std::vector<ReleaseNotesFeedEntry> ReleaseNotesResolver::parseFeed(std::string_view body,
                                                                   const std::optional<std::string>& contentType) {
    if (looksLikeJSON(body, contentType)) return parseJSONFeed(body);
    return ReleaseNotesXMLFeedParser::parse(body);
}

bool ReleaseNotesResolver::looksLikeReleaseNotesPage(std::string_view html) {
    // Lowercased once here, since the keywords and the tag names searched for are in lower case.
    const std::string page = toLower(html);
    auto hasKeyword = [](std::string_view text) {
        return containsAny(text, {"release notes", "release note", "changelog", "what's new", "whats new"});
    };
    if (hasKeyword(firstTagText("title", page).value_or(""))) return true;
    const auto texts = headingTexts(page);
    if (std::any_of(texts.begin(), texts.end(), hasKeyword)) return true;
    // Last resort when neither the title nor a heading has a keyword. Repeats count, so a page
    // naming the same version twice passes.
    return versionNumbers(page).size() >= 2;
}

std::optional<std::string> ReleaseNotesResolver::firstTagText(std::string_view tag, std::string_view html) {
    // The tag goes into the pattern unescaped, so it must be a plain element name.
    const auto pattern = Regex::compile("<" + std::string(tag) + "[^>]*>(.*?)</" + std::string(tag) + ">",
                                        {.caseInsensitive = true, .dotAll = true});
    if (!pattern) return std::nullopt;
    const std::string closing = "</" + std::string(tag) + ">";
    const auto matches = pattern->tagMatches(html, {.names = {tag}, .closings = {closing}});
    if (matches.empty()) return std::nullopt;
    return trimWhitespace(matches.front().group(1));
}

std::vector<ReleaseNotesResolver::Heading> ReleaseNotesResolver::headings(std::string_view html) {
    static const Regex pattern = Regex::fromLiteral("<h[1-6][^>]*>(.*?)</h[1-6]>", {.caseInsensitive = true, .dotAll = true});
    std::vector<Heading> out;
    static const TagSearch search{.names = {"h1", "h2", "h3", "h4", "h5", "h6"},
                                  .closings = {"</h1>", "</h2>", "</h3>", "</h4>", "</h5>", "</h6>"}};
    for (const RegexMatch& match : pattern.tagMatches(html, search)) {
        // The offsets cover the whole heading element within this `html`, so they may only be used
        // with that same text, as sectionText does.
        out.push_back({match.begin, match.end, trimWhitespace(match.group(1))});
    }
    return out;
}

std::vector<std::string> ReleaseNotesResolver::headingTexts(std::string_view html) {
    std::vector<std::string> out;
    for (Heading& heading : headings(html)) out.push_back(std::move(heading.text));
    return out;
}

std::vector<ReleaseNotesResolver::Heading> ReleaseNotesResolver::pseudoHeadings(std::string_view html) {
    static const Regex pattern =
        Regex::fromLiteral("(<(?:div|p|span|b|strong)[^>]*>)(.*?)(</(?:div|p|span|b|strong)>)",
                           {.caseInsensitive = true, .dotAll = true});
    static const TagSearch search{.names = {"div", "p", "span", "b", "strong"},
                                  .closings = {"</div>", "</p>", "</span>", "</b>", "</strong>"}};
    std::vector<Heading> out;
    for (const RegexMatch& match : pattern.tagMatches(html, search)) {
        std::string text = trimWhitespace(match.group(2));
        const std::size_t length = graphemeCount(text);
        // Accepts 1 to 99 characters containing a version number. The lower bound also keeps
        // `points.front()` below from reading an empty string.
        if (length < 1 || length >= 100 || versionNumbers(text).empty()) continue;
        const std::u32string points = codePoints(text);
        // The text must begin like a version: "Version 2.1" and "2.1 released" pass, while "Fixed
        // since 2.1" is taken for body text.
        if (!toLower(text).starts_with("v") && !isUnicodeNumeric(points.front())) continue;
        out.push_back({match.begin, match.end, std::move(text)});
    }
    return out;
}

std::string ReleaseNotesResolver::sectionText(std::string_view html, const std::vector<Heading>& list,
                                              std::size_t index) {
    const std::size_t begin = list[index].end;
    // A section ends at the next heading of any level, or at the end of the page for the last one,
    // so a subheading cuts it short.
    const std::size_t end = index + 1 < list.size() ? list[index + 1].begin : html.size();
    // Covers headings with nothing between them and keeps the subtraction below from wrapping
    // around.
    if (begin >= end) return {};
    return std::string(html.substr(begin, end - begin));
}

std::optional<ReleaseNotesResolver::VersionSection> ReleaseNotesResolver::versionSectionText(
    std::string_view html, const std::optional<std::string>& targetVersion) {
    std::vector<Heading> list = headings(html);
    // Styled text is considered only when the page has no real headings, so the two kinds are
    // never mixed in one list.
    if (list.empty()) list = pseudoHeadings(html);
    if (list.empty()) return std::nullopt;

    std::optional<std::size_t> chosen;
    bool matched = false;
    if (targetVersion) {
        // With headings "Changelog", "3.0" and "2.1.0", a target of 2.1 picks the third and sets
        // `matched`. For a target of 1.9 the loop below falls back to "3.0", the first heading
        // with a version, and `matched` stays false.
        for (std::size_t i = 0; i < list.size() && !chosen; ++i) {
            if (textMentionsVersion(*targetVersion, list[i].text)) {
                chosen = i;
                matched = true;
            }
        }
    }
    for (std::size_t i = 0; i < list.size() && !chosen; ++i) {
        if (!versionNumbers(list[i].text).empty()) chosen = i;
    }
    // Headings without any version number give no section, even though the page has text.
    if (!chosen) return std::nullopt;
    // The text may be empty when nothing follows the heading, so callers must test it as well as
    // the optional.
    return VersionSection{ReleaseNotesFormatter::htmlToText(sectionText(html, list, *chosen)), matched};
}

}  // namespace tandrel
