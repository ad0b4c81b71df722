/*
 * Downloads web pages, turns their bytes into UTF-8 text and uses both abilities to find release
 * notes through a web search. A search builds up to three queries, reads the result page of each,
 * unwraps and filters the links, and then fetches, decodes and checks the linked pages until one
 * yields an acceptable section. The fetching and decoding methods also serve the homepage steps,
 * so their address rules and charset order apply there too. Failures come back as empty values,
 * and the search records its progress in the caller's evidence list.
 */
#include "releasenotes/ReleaseNotesResolver.h"

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <set>
#include <unordered_map>

#include "base/Regex.h"
#include "base/Text.h"

namespace tandrel {

namespace {

constexpr std::string_view kBrowserUserAgent = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15";
constexpr std::string_view kPageAccept = "text/html,*/*";

// The charset parameter of a Content-Type value, unquoted; nothing without one.
std::optional<std::string> declaredCharset(const std::optional<HttpResponse>& response) {
    if (!response) return std::nullopt;
    const auto contentType = response->header("Content-Type");
    if (!contentType) return std::nullopt;
    // The opening quote is optional and the captured characters exclude quotes, so charset="utf-8"
    // and charset=utf-8 both give utf-8.
    static const Regex charset = Regex::fromLiteral(R"(;\s*charset\s*=\s*"?([A-Za-z0-9._:+-]+))", {.caseInsensitive = true});
    const auto match = charset.firstMatch(*contentType);
    if (!match) return std::nullopt;
    return match->group(1);
}

// Media types whose bodies are text; a response without a Content-Type is judged by its bytes.
bool isTextualContentType(const std::optional<HttpResponse>& response) {
    if (!response) return true;
    const auto contentType = response->header("Content-Type");
    if (!contentType) return true;
    // Parameters are cut off before the comparison; without a semicolon, find gives npos and
    // substr keeps the whole value. "Text/HTML; charset=x" becomes text/html,
    // application/xhtml+xml passes through its xml part, and image/png is refused.
    std::string type = toLower(trimWhitespace(contentType->substr(0, contentType->find(';'))));
    if (type.empty()) return true;
    return type.starts_with("text/") || type.find("xml") != std::string::npos ||
           type.find("json") != std::string::npos || type.find("html") != std::string::npos ||
           type.find("javascript") != std::string::npos;
}

// ICU's own name of an encoding, or nothing when ICU does not know it.
std::optional<std::string> converterName(const std::string& encoding) {
    UErrorCode status = U_ZERO_ERROR;
    UConverter* converter = ucnv_open(encoding.c_str(), &status);
    if (converter == nullptr || U_FAILURE(status)) {
        if (converter != nullptr) ucnv_close(converter);
        return std::nullopt;
    }
    // The name belongs to the converter, so it is copied into a string before the converter is
    // closed. Aliases such as utf8 and UTF-8 share one name, which lets decodePageText notice
    // repeated encodings.
    const char* name = ucnv_getName(converter, &status);
    std::optional<std::string> out;
    if (name != nullptr && U_SUCCESS(status)) out = name;
    ucnv_close(converter);
    return out;
}

// The whole body in one encoding, strictly: any byte sequence the encoding does not define fails.
std::optional<std::string> decodeStrictly(std::string_view body, const char* encoding) {
    UErrorCode status = U_ZERO_ERROR;
    UConverter* converter = ucnv_open(encoding, &status);
    if (U_FAILURE(status)) return std::nullopt;
    // ICU's default is to put replacement characters in place of bad bytes and report success.
    // With the stop callback the conversion fails instead, which is what lets decodePageText move
    // on to the next encoding.
    ucnv_setToUCallBack(converter, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    // UTF-8, UTF-16 and the single-byte encodings produce at most one UTF-16 unit per byte, and
    // the extra unit leaves room for the terminator. An encoding that needed more would report an
    // overflow and count as a failure. The sizes are passed as int32_t, so the body has to stay
    // within that range.
    std::u16string units(body.size() + 1, u'\0');
    const int32_t length = ucnv_toUChars(converter, reinterpret_cast<UChar*>(units.data()),
                                         static_cast<int32_t>(units.size()), body.data(),
                                         static_cast<int32_t>(body.size()), &status);
    ucnv_close(converter);
    if (U_FAILURE(status)) return std::nullopt;
    units.resize(static_cast<std::size_t>(length));
    // A leading byte-order mark can survive conversion as a character, and it would otherwise
    // become the first character of the page text.
    if (!units.empty() && units.front() == u'\uFEFF') units.erase(0, 1);

    int32_t needed = 0;
    status = U_ZERO_ERROR;
    // This call only measures: with no buffer, ICU reports the needed length along with a buffer
    // overflow, so that status is expected here and is not a failure.
    u_strToUTF8(nullptr, 0, &needed, reinterpret_cast<const UChar*>(units.data()), static_cast<int32_t>(units.size()),
                &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
    std::string out(static_cast<std::size_t>(needed), '\0');
    // ICU functions return at once when handed a failed status, so the overflow from the measuring
    // call has to be cleared first.
    status = U_ZERO_ERROR;
    // The buffer has exactly the needed length and no room for a terminator. ICU reports that as a
    // warning, which U_FAILURE does not count, and std::string keeps its own terminator.
    u_strToUTF8(out.data(), needed, nullptr, reinterpret_cast<const UChar*>(units.data()),
                static_cast<int32_t>(units.size()), &status);
    if (U_FAILURE(status)) return std::nullopt;
    return out;
}

// UTF-16 is tried only for a body that says so: a byte-order mark, or NUL bytes in alternate
// positions. Otherwise any even-length 8-bit page would "decode" as UTF-16 nonsense.
bool looksLikeUTF16(std::string_view body) {
    if (body.size() < 2) return false;
    const auto b0 = static_cast<unsigned char>(body[0]);
    const auto b1 = static_cast<unsigned char>(body[1]);
    if ((b0 == 0xFF && b1 == 0xFE) || (b0 == 0xFE && b1 == 0xFF)) return true;
    // Clearing the lowest bit rounds an odd size down, so body[i + 1] stays in range: 7 bytes give
    // a sample of 6, or 3 pairs. At most 512 bytes are examined.
    const std::size_t sample = std::min<std::size_t>(body.size() & ~std::size_t{1}, 512);
    std::size_t evenNul = 0;
    std::size_t oddNul = 0;
    for (std::size_t i = 0; i < sample; i += 2) {
        if (body[i] == '\0') ++evenNul;
        if (body[i + 1] == '\0') ++oddNul;
    }
    const std::size_t pairs = sample / 2;
    // More than half of the pairs must have their NUL on the same side. "Hi!" in little-endian
    // UTF-16 has 3 pairs with 3 NULs at odd positions, and 6 > 3 passes; one NUL in 3 pairs gives
    // 2 > 3 and does not.
    return pairs > 0 && (evenNul * 2 > pairs || oddNul * 2 > pairs);
}

}  // namespace

bool ReleaseNotesResolver::PageFetch::succeeded() const {
    return response && response->status >= 200 && response->status <= 299;
}

// A refused address and a request without a response both give an empty PageFetch, for which
// succeeded() is false. An HTTP error status still comes back with its body and headers, so
// callers must test succeeded() rather than the body alone.
ReleaseNotesResolver::PageFetch ReleaseNotesResolver::fetchPage(const Url& url, std::string_view accept,
                                                                std::stop_token stop, bool keepScheme) const {
    // Addresses come from pages, feeds and search results: only web addresses are fetched, and never
    // with credentials written into them.
    if (!isWebURL(url) || url.user() || url.password()) return {};
    HttpRequest request;
    request.url = url.absoluteString();
    request.headers = {{"User-Agent", std::string(kBrowserUserAgent)}, {"Accept", std::string(accept)}};
    request.totalTimeout = services_.options.pageTimeout;
    request.idleTimeout = services_.options.pageTimeout;
    request.maxBodyBytes = services_.options.maxPageBytes;
    const RedirectPolicy schemeRule = RedirectPolicy::noSchemeDowngrade();
    // The address rules are applied again to each redirect target, because an acceptable address
    // can lead to one that is not. With keepScheme, a hop must also satisfy the rule against
    // scheme downgrades. Both captures are by value, so the policy does not depend on this
    // function's locals.
    request.redirectPolicy = RedirectPolicy::custom([keepScheme, schemeRule](const RedirectHop& hop) {
        if (keepScheme && !schemeRule.allows(hop)) return false;
        return isWebURL(hop.toUrl) && !hop.toUrl.user() && !hop.toUrl.password();
    });
    auto response = services_.http.send(request, stop);
    if (!response) return {};
    PageFetch fetch;
    fetch.body = std::move(response->body);
    // The body now lives in fetch.body, and a moved-from string has unspecified content. Clearing
    // it leaves the stored response with its status and headers but no stray body.
    response->body.clear();
    fetch.response = std::move(*response);
    return fetch;
}

// Tries encodings strictly, one after another, and returns the first result that is not blank. The
// declared charset goes first, then UTF-8, and the single-byte encodings come last because they
// accept nearly any bytes and would hide a better match. A lone byte E9 before a space is invalid
// UTF-8, for instance, but reads as é in windows-1252.
std::optional<std::string> ReleaseNotesResolver::decodePageText(std::string_view body,
                                                                const std::optional<HttpResponse>& response) {
    if (!isTextualContentType(response)) return std::nullopt;
    std::vector<std::string> candidates;
    if (auto charset = declaredCharset(response)) candidates.push_back(std::move(*charset));
    candidates.emplace_back("UTF-8");
    if (looksLikeUTF16(body)) {
        candidates.emplace_back("UTF-16");
        candidates.emplace_back("UTF-16LE");
        candidates.emplace_back("UTF-16BE");
    }
    candidates.emplace_back("windows-1252");
    candidates.emplace_back("ISO-8859-1");

    std::set<std::string> tried;
    for (const std::string& candidate : candidates) {
        // An encoding ICU does not know is skipped; one already tried is not tried again.
        const auto name = converterName(candidate);
        if (!name || !tried.insert(*name).second) continue;
        auto text = decodeStrictly(body, name->c_str());
        if (!text || trimWhitespace(*text).empty()) continue;
        // NUL characters mean binary data, not a page.
        if (text->find('\0') != std::string::npos) return std::nullopt;
        return text;
    }
    // Reached when no encoding gave more than blank text. Invalid bytes are replaced here instead
    // of failing, and unlike the strict results this text is returned trimmed.
    std::string fallback = trimWhitespace(replacingInvalidUTF8(body));
    if (fallback.empty() || fallback.find('\0') != std::string::npos) return std::nullopt;
    return fallback;
}

// --- web search ---

bool ReleaseNotesResolver::isExcludedSearchHost(std::string_view host) const {
    return std::any_of(services_.options.excludedSearchDomains.begin(), services_.options.excludedSearchDomains.end(),
                       [&](const std::string& domain) {
                           return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                                                     host[host.size() - domain.size() - 1] == '.');
                       });
}

// Queries run from narrow to broad: site with version, site without version, then no site. With a
// site but no version the first is left out, and with neither only the name and "release notes"
// remain. A blank app name gives no queries, which makes webSearch stop at once.
std::vector<std::string> ReleaseNotesResolver::webSearchQueries(const AppUpdateContext& context) const {
    const std::string name = trimWhitespace(context.appName);
    if (name.empty()) return {};
    const std::string version = trimWhitespace(context.targetVersion.value_or(""));
    std::optional<std::string> siteHost;
    // The first of these addresses with a usable host supplies the site filter. An excluded host
    // is passed over rather than ending the loop, so a later address can still supply it.
    for (const auto* candidate : {&context.sourceMetadata.homepageURL, &context.sourceMetadata.downloadURL,
                                  &context.sourceMetadata.appStoreURL}) {
        if (!*candidate || !(*candidate)->host()) continue;
        const std::string host = toLower(*(*candidate)->host());
        if (host.empty() || isExcludedSearchHost(host)) continue;
        siteHost = host;
        break;
    }
    const std::string quotedName = "\"" + name + "\"";
    const std::string notes = "\"release notes\"";
    const std::string quotedVersion = "\"" + version + "\"";
    std::vector<std::string> queries;
    if (siteHost && !version.empty()) queries.push_back("site:" + *siteHost + " " + quotedName + " " + notes + " " + quotedVersion);
    if (siteHost) queries.push_back("site:" + *siteHost + " " + quotedName + " " + notes);
    queries.push_back(version.empty() ? quotedName + " " + notes : quotedName + " " + notes + " " + quotedVersion);

    std::vector<std::string> unique;
    for (std::string& query : queries) {
        if (std::find(unique.begin(), unique.end(), query) == unique.end()) unique.push_back(std::move(query));
    }
    if (unique.size() > 3) unique.resize(3);
    return unique;
}

std::optional<Url> ReleaseNotesResolver::absoluteSearchResultURL(std::string_view link) const {
    std::string text(link);
    // Stepping past the ampersand just written decodes one level only, so an entity that was
    // itself escaped stays an entity.
    for (std::size_t at = 0; (at = text.find("&amp;", at)) != std::string::npos; ++at) text.replace(at, 5, "&");
    text = trimWhitespace(text);
    if (text.empty()) return std::nullopt;
    // The double slash has to be tested first, since such a link also starts with a single slash
    // and would wrongly get the search host put in front.
    if (text.starts_with("//")) {
        text = "https:" + text;
    } else if (text.starts_with("/")) {
        text = "https://" + services_.options.searchHost + text;
    }
    return Url::parse(text);
}

// Result links may point to the search engine's own /l/ redirect, with the real target in the uddg
// parameter. Such a link is replaced by its target; other links, and redirects without a usable
// target, come back as they are. Nothing is returned only when the link does not parse.
std::optional<Url> ReleaseNotesResolver::unwrapSearchResultLink(std::string_view link) const {
    auto url = absoluteSearchResultURL(link);
    if (!url) return std::nullopt;
    const std::string host = toLower(url->host().value_or(""));
    if (host.find(services_.options.searchEngineDomain) == std::string::npos || url->percentEncodedPath() != "/l/") {
        return url;
    }
    const auto query = url->query();
    if (!query) return url;
    for (const std::string& item : splitNonEmpty(*query, '&')) {
        const std::size_t equals = item.find('=');
        // For an item without "=", equals is npos and substr gives the whole item, so a bare uddg
        // gets through here and is handled by the next test.
        if (item.substr(0, equals) != "uddg") continue;
        if (equals == std::string::npos) return url;
        // Two rounds of decoding also handle a target that was encoded twice: %253A becomes %3A
        // and then a colon.
        const std::string target = Url::percentDecode(Url::percentDecode(item.substr(equals + 1)));
        if (auto unwrapped = webURL(target)) return unwrapped;
        return url;
    }
    return url;
}

// Collects the href values of anchors whose class value contains result__a and comes before the
// href, in page order. The values are returned as written in the page, with entities and redirect
// wrappers left for unwrapSearchResultLink.
std::vector<std::string> ReleaseNotesResolver::searchResultTitleLinks(std::string_view page) {
    constexpr std::size_t none = std::string::npos;
    std::string lowered(page);
    // Only ASCII letters change, byte for byte, so positions found in the lowered copy are valid
    // in the original page. The links are cut from the original because paths can be
    // case-sensitive.
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const std::string_view text = lowered;
    const auto isQuote = [&](std::size_t at) { return at < text.size() && (text[at] == '\'' || text[at] == '"'); };
    const auto closingGreater = [&](std::size_t from) { return std::min(text.find('>', from), text.size()); };
    // The end of the value of an href attribute at `at` (its closing quote), or none.
    const auto hrefValueEnd = [&](std::size_t at) {
        // The value starts 6 characters after the attribute name begins. An empty value and one
        // that is never closed both give none, and either kind of quote ends the value.
        if (text.substr(at, 5) != "href=" || !isQuote(at + 5)) return none;
        const std::size_t end = text.find_first_of("'\"", at + 6);
        return end == at + 6 ? none : end;
    };
    // The last href attribute in the run of text without ">" that ends at `runEnd`; one look per run.
    std::unordered_map<std::size_t, std::size_t> lastHrefs;
    const auto lastHref = [&](std::size_t runEnd) {
        // The entry starts as none, so a run without an href is remembered as well and is not
        // scanned again for the next class attribute in it.
        const auto [entry, added] = lastHrefs.try_emplace(runEnd, none);
        if (!added) return entry->second;
        const std::size_t previous = runEnd == 0 ? none : text.rfind('>', runEnd - 1);
        const std::size_t runStart = previous == none ? 0 : previous + 1;
        // Testing before the decrement visits runEnd - 1 down to runStart and keeps the unsigned
        // index from wrapping below zero.
        for (std::size_t at = runEnd; at-- > runStart;) {
            if (hrefValueEnd(at) == none) continue;
            entry->second = at;
            break;
        }
        return entry->second;
    };

    std::vector<std::string> links;
    std::size_t deadUntil = 0;  // a tag where no match starts: none starts later inside it either
    for (std::size_t start = text.find("<a"); start != none; start = text.find("<a", start + 1)) {
        if (start < deadUntil) continue;
        const std::size_t tagEnd = closingGreater(start + 2);
        std::optional<std::pair<std::size_t, std::size_t>> value;
        // Scans backwards, so the last fitting class attribute in the tag is used. The lowest
        // position tried is start + 3, which leaves at least one character between the tag name
        // and the attribute.
        for (std::size_t at = tagEnd; at-- > start + 3 && !value;) {
            if (text.substr(at, 6) != "class=" || !isQuote(at + 6)) continue;
            const std::size_t classEnd = text.find_first_of("'\"", at + 7);
            if (classEnd == none || text.substr(at + 7, classEnd - at - 7).find("result__a") == none) continue;
            // The run after the class value ends where the tag does, unless the value held a ">".
            const std::size_t href = lastHref(classEnd < tagEnd ? tagEnd : closingGreater(classEnd + 1));
            // At least one character must separate the closing quote of the class value from the
            // href: with the quote at 30, an href at 32 is accepted and one at 31 is not. An href
            // before the class is refused as well; the general anchor pattern in
            // parseSearchResults can still pick that link up.
            if (href == none || href < classEnd + 2) continue;
            value = std::pair{href + 6, hrefValueEnd(href)};
        }
        if (!value) {
            deadUntil = tagEnd;
            continue;
        }
        links.emplace_back(page.substr(value->first, value->second - value->first));
        // The search resumes after the closing quote of the href, so the link just taken is not
        // read twice.
        start = value->second;
    }
    return links;
}

// Title links are put ahead of all other anchors, so they fill the ten places first. Most title
// links turn up again in the second pass, where the set of seen addresses drops them and keeps
// their earlier rank.
std::vector<Url> ReleaseNotesResolver::parseSearchResults(std::string_view page) const {
    static const Regex anyAnchor = Regex::fromLiteral(R"(<a[^>]+href=['"]([^'"]+)['"])", {.caseInsensitive = true});
    std::vector<std::string> links = searchResultTitleLinks(page);
    for (const RegexMatch& match : anyAnchor.tagMatches(page, {.names = {"a"}})) links.push_back(match.group(1));
    std::vector<Url> collected;
    std::set<std::string> seen;
    for (const std::string& link : links) {
        auto url = unwrapSearchResultLink(link);
        if (!url || !url->host() || url->host()->empty()) continue;
        if (isExcludedSearchHost(toLower(*url->host()))) continue;
        // Duplicates are compared after unwrapping, because a redirect link and a direct link to
        // the same page differ as written.
        if (!seen.insert(url->absoluteString()).second) continue;
        collected.push_back(std::move(*url));
        if (collected.size() == 10) return collected;
    }
    return collected;
}

// A failed request, an unreadable page and a page without results all give an empty list, so
// webSearch simply goes on to its next query.
std::vector<Url> ReleaseNotesResolver::searchResultURLs(std::string_view query, std::stop_token stop) const {
    const auto url = Url::parse("https://" + services_.options.searchHost + "/html/?q=" + Url::percentEncodeQueryValue(query));
    if (!url) return {};
    const PageFetch fetch = fetchPage(*url, kPageAccept, stop);
    if (!fetch.succeeded()) return {};
    const auto text = decodePageText(fetch.body, fetch.response);
    if (!text || text->empty()) return {};
    return parseSearchResults(*text);
}

std::optional<ReleaseNotesResult> ReleaseNotesResolver::webSearch(const AppUpdateContext& context,
                                                                  std::vector<std::string>& evidence,
                                                                  std::stop_token stop) const {
    const auto queries = webSearchQueries(context);
    if (queries.empty()) return std::nullopt;
    // Shared by all queries: a page already tried for a narrow query is not fetched again when a
    // broader one returns it.
    std::set<std::string> tried;
    for (const std::string& query : queries) {
        appendEvidence(evidence, "Web search query: " + query);
        for (const Url& candidate : searchResultURLs(query, stop)) {
            const std::string& address = candidate.absoluteString();
            if (!tried.insert(address).second) continue;
            appendEvidence(evidence, "Web search candidate: " + address);
            const PageFetch fetch = fetchPage(candidate, kPageAccept, stop);
            const auto text = fetch.body.empty() ? std::nullopt : decodePageText(fetch.body, fetch.response);
            if (!fetch.succeeded() || !text) {
                rejectEvidence(evidence, "Web search candidate fetch failed for " + address);
                continue;
            }
            if (!looksLikeReleaseNotesPage(*text)) {
                rejectEvidence(evidence, "Web search candidate is not a release-notes page: " + address);
                continue;
            }
            const auto section = versionSectionText(*text, context.targetVersion);
            if (!section || trimWhitespace(section->text).empty()) {
                rejectEvidence(evidence, "Web search candidate had no extractable release notes.");
                continue;
            }
            // With a target version, a page that does not match it is refused, whereas the
            // homepage steps accept one at lower confidence. The unmatched outcome below, with
            // confidence 0.65 and a failure reason, is therefore reached only when no target
            // version was given.
            if (context.targetVersion && !section->versionMatched) {
                rejectEvidence(evidence, "Web search candidate did not match target version.");
                continue;
            }
            acceptEvidence(evidence, std::string("Web search provided release notes (versionMatched=") +
                                         (section->versionMatched ? "true" : "false") + ").");
            ReleaseNotesResult result;
            result.notesText = section->text;
            result.notesURL = candidate;
            result.sourceType = ReleaseNotesSourceType::vendor;
            result.versionMatched = section->versionMatched;
            result.confidence = section->versionMatched ? 0.86 : 0.65;
            // Copied after the acceptance line was added, so the result's own trail includes it.
            result.evidence = evidence;
            if (!section->versionMatched) result.failureReason = "Version not matched on web search result";
            return result;
        }
    }
    return std::nullopt;
}

}  // namespace tandrel
