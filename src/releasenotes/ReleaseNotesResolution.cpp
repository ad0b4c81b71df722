/*
 * Finds the notes for one application. resolve asks the cache first, then the resolver for the
 * application's own source, and if that gives no version-matched text, the cross-source chain in
 * resolveUnknownApp; the outcome goes back into the cache. The chain hands each step's result to
 * ChainRun, which stops at the first version-matched text and otherwise remembers the best text
 * and the best address. One evidence list is passed by reference through the steps, and results
 * take a copy of it as it stands when they are built.
 */
#include "releasenotes/ReleaseNotesResolver.h"

#include <charconv>
#include <filesystem>
#include <system_error>

#include "base/Json.h"
#include "base/Text.h"
#include "releasenotes/ReleaseNotesDiscoveryEngine.h"
#include "base/Log.h"
#include "library/HomebrewCaskCatalogQuerying.h"

#include <nlohmann/json.hpp>

namespace tandrel {

namespace {

constexpr std::string_view kPageAccept = "text/html,*/*";
constexpr std::string_view kCustomAccept = "application/json,text/plain,*/*";

std::string_view flag(bool value) { return value ? "true" : "false"; }

// A confidence as the shortest decimal text that reads back as the same number, always with a
// fractional part: 0.95 gives "0.95", 1 gives "1.0".
std::string shortestDecimalText(double value) {
    char buffer[64];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (error != std::errc()) return "0.0";
    std::string text(buffer, end);
    // Only digits and a minus sign means a whole number. Text such as 0.95 or 1e-07 holds another
    // character and stays as it is.
    if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
    return text;
}

void logInfo(const std::string& message) { writeLog(message, UpdateLogLevel::info, kReleaseNotesLogCategory); }
// A debug line's text, or what builds it: the lines written for each application are built only
// when debug lines are written.
template <class Message>
void logDebug(Message&& message) {
    writeLog(std::forward<Message>(message), UpdateLogLevel::debug, kReleaseNotesLogCategory);
}

// The working state of one run of the cross-source chain.
struct ChainRun {
    // Refers to the caller's list, so lines added here and lines added by the steps stay in one
    // sequence.
    std::vector<std::string>& evidence;
    std::optional<ReleaseNotesResult> bestText;
    std::optional<ReleaseNotesResult> bestURL;
    std::optional<ReleaseNotesResult> finished;  // the version-matched result that ended the chain

    // True when the result ends the chain.
    bool evaluate(std::optional<ReleaseNotesResult> result, std::string_view label) {
        if (!result) return false;
        const std::string step(label);
        // Version-matched text ends the chain, unmatched text competes for bestText, and an
        // address without usable text competes for bestURL.
        if (ReleaseNotesResolver::hasUsableText(*result)) {
            if (result->versionMatched) {
                acceptEvidence(evidence, "Unknown app: " + step + " produced version-matched release notes text.");
                finished = std::move(result);
                return true;
            }
            // Read before the next line moves the result away, because the message below still
            // needs it.
            const double confidence = result->confidence;
            // The comparison is strict, so on equal confidence the earlier step keeps its place.
            // Unmatched text at 0.75 gives way to 0.85, but a later 0.85 does not replace that
            // one.
            if (!bestText || bestText->confidence < confidence) bestText = std::move(result);
            appendEvidence(evidence, "Unknown app: " + step + " produced unmatched text (confidence " +
                                         shortestDecimalText(confidence) + "); keeping as fallback.");
            return false;
        }
        // An address alone never ends the chain, even when the result is marked as
        // version-matched.
        if (result->notesURL) {
            if (!bestURL || bestURL->confidence < result->confidence) bestURL = std::move(result);
            appendEvidence(evidence, "Unknown app: " + step + " produced notes URL only; keeping as fallback candidate.");
        }
        return false;
    }
};

}  // namespace

bool ReleaseNotesResolver::hasUsableText(const ReleaseNotesResult& result) {
    return result.notesText && !trimWhitespace(*result.notesText).empty();
}

// Gives the source type under which resolve looks up and stores an application's notes. It follows
// the application's update source, not the place where the notes were found, so notes the chain
// finds for a Sparkle application are still stored under sparkle.
ReleaseNotesSourceType ReleaseNotesResolver::sourceKey(AppSourceType type) {
    switch (type) {
    case AppSourceType::appStore:
        return ReleaseNotesSourceType::mas;
    case AppSourceType::sparkle:
        return ReleaseNotesSourceType::sparkle;
    case AppSourceType::homebrew:
        return ReleaseNotesSourceType::homebrew;
    case AppSourceType::github:
        return ReleaseNotesSourceType::vendor;
    case AppSourceType::custom:
        return ReleaseNotesSourceType::custom;
    case AppSourceType::googleUpdate:
    case AppSourceType::unknown:
        break;
    }
    return ReleaseNotesSourceType::none;
}

// --- resolution ---

ReleaseNotesResult ReleaseNotesResolver::resolve(const AppUpdateContext& context, std::stop_token stop) const {
    // The trimmed version is used for both the cache lookup and the store, so " 2.1 " and "2.1"
    // ask for the same entry. The steps below get the untrimmed one from the context;
    // versionMatches trims for itself.
    std::optional<std::string> target;
    if (context.targetVersion) target = trimWhitespace(*context.targetVersion);
    const ReleaseNotesSourceType key = sourceKey(context.updateSourceType);
    // A hit returns before any evidence is gathered or any source is asked.
    if (auto hit = cache_.lookup(context.bundleId, target, key)) {
        logDebug([&] { return "Cache hit for " + context.appName + " [" + context.bundleId + "]"; });
        return std::move(*hit);
    }

    const std::string source(rawValue(context.updateSourceType));
    const std::string targetText = target.value_or("nil");
    logInfo("Resolving release notes: " + context.appName + " source=" + source + " target=" + targetText);
    std::vector<std::string> evidence;
    appendEvidence(evidence, "Start release-notes resolution: " + context.appName + " [" + context.bundleId +
                                 "] source=" + source + " target=" + targetText);

    ReleaseNotesResult final;
    // With no known source there is no specific resolver to try first, so the chain's answer is
    // final, whatever it holds.
    if (context.updateSourceType == AppSourceType::unknown) {
        final = resolveUnknownApp(context, evidence, stop);
    } else {
        ReleaseNotesResult specific;
        switch (context.updateSourceType) {
        case AppSourceType::sparkle:
            specific = resolveSparkle(context, evidence, stop);
            break;
        case AppSourceType::appStore:
            specific = resolveAppStore(context, evidence, stop);
            break;
        case AppSourceType::homebrew:
            specific = resolveHomebrew(context, evidence, stop);
            break;
        // Both kinds depend on a custom update address in the metadata. Without one, resolveCustom
        // returns a failure and the chain below takes over.
        case AppSourceType::github:
        case AppSourceType::custom:
            specific = resolveCustom(context, evidence, stop);
            break;
        case AppSourceType::googleUpdate:
        // Already handled by the branch above; the label only makes the switch name every source
        // type used in sourceKey.
        case AppSourceType::unknown:
            appendEvidence(evidence, "No source-native release notes resolver for Google Update.");
            specific = failureResult("Google Update release notes not available", evidence);
            break;
        }
        if (specific.notesText && specific.versionMatched) {
            final = std::move(specific);
        } else {
            appendEvidence(evidence, "Source-specific resolver had no version-matched text (versionMatched=" +
                                         std::string(flag(specific.versionMatched)) + "); trying cross-source fallback.");
            ReleaseNotesResult fallback = resolveUnknownApp(context, evidence, stop);
            // Text from the chain wins even when it is unmatched, and its confidence is not
            // compared with the specific result's. Without such text the specific result stays if
            // it has text or an address, or if the chain found no address either. The chain's bare
            // address is used only when the specific result has nothing to show.
            if (fallback.notesText) {
                final = std::move(fallback);
            } else if (specific.notesText || specific.notesURL || !fallback.notesURL) {
                final = std::move(specific);
            } else {
                final = std::move(fallback);
            }
        }
    }

    logDebug([&] { return "Resolved " + context.appName + ": source=" + std::string(rawValue(final.sourceType)) +
             ", confidence=" + shortestDecimalText(final.confidence) +
             ", hasNotes=" + std::string(flag(final.notesText.has_value())); });
    // Handed to the cache whether or not notes were found, under the same three keys the lookup
    // used.
    cache_.store(context.bundleId, target, key, final);
    return final;
}

// --- the cross-source chain ---

ReleaseNotesResult ReleaseNotesResolver::resolveUnknownApp(const AppUpdateContext& context,
                                                           std::vector<std::string>& evidence,
                                                           std::stop_token stop) const {
    ChainRun run{evidence, {}, {}, {}};
    // Valid only once `finished` is set, which is so exactly when evaluate has returned true. It
    // moves the result out, so it may run once.
    const auto finish = [&run] { return std::move(*run.finished); };

    // The order of the steps matters: the first version-matched text is returned at once, whatever
    // confidence a later step might have reached. Moving a step changes which source wins.
    if (sparkleFeedURL(context)) {
        appendEvidence(evidence, "Unknown app: Sparkle feed discovered.");
        if (run.evaluate(resolveSparkle(context, evidence, stop), "Sparkle")) return finish();
    }

    if (context.installLocation) {
        std::error_code error;
        const auto receipt = *context.installLocation / "Contents" / "_MASReceipt" / "receipt";
        // symlink_status does not follow a link, so a receipt that is a link counts even if its
        // target is gone. With the error argument, a path that cannot be read is treated as absent
        // instead of throwing.
        if (std::filesystem::exists(std::filesystem::symlink_status(receipt, error))) {
            appendEvidence(evidence, "Unknown app: App Store receipt found.");
            if (run.evaluate(resolveAppStore(context, evidence, stop), "App Store")) return finish();
        }
    }

    std::optional<Url> homepage = context.sourceMetadata.homepageURL;
    // The catalog is optional and is asked only when the metadata names no homepage. The address
    // found serves discovery here and both homepage steps below.
    if (!homepage && services_.caskCatalog) homepage = services_.caskCatalog->homepageURL(context.bundleId, context.appName);

    // Discovery may offer two results, one with text and one with the address alone, so it gets a
    // callback instead of returning a result. Whether it ended the chain is read from run.finished
    // afterwards.
    heuristicDiscovery(context, homepage, evidence,
                       [&run](std::optional<ReleaseNotesResult> result, std::string_view label) {
                           return run.evaluate(std::move(result), label);
                       },
                       stop);
    if (run.finished) return finish();

    if (context.sourceMetadata.homebrewToken) {
        appendEvidence(evidence, "Unknown app: Homebrew token available.");
        if (run.evaluate(resolveHomebrew(context, evidence, stop), "Homebrew")) return finish();
    }

    if (context.sourceMetadata.customUpdateURL) {
        appendEvidence(evidence, "Unknown app: custom update URL available.");
        if (run.evaluate(resolveCustom(context, evidence, stop), "Custom")) return finish();
    }

    if (homepage) {
        if (run.evaluate(resolveHomepageFeed(*homepage, context.targetVersion, evidence, stop), "Homepage feed")) {
            return finish();
        }
        if (run.evaluate(resolveHomepageFallback(*homepage, context.targetVersion, evidence, stop), "Homepage fallback")) {
            return finish();
        }
    } else {
        // Only noted: the iTunes lookup and the web search do not need a homepage and still run.
        rejectEvidence(evidence, "Unknown app has no homepage URL.");
    }

    if (run.evaluate(lookupITunesNotes(context, evidence, stop), "iTunes lookup")) return finish();
    if (run.evaluate(webSearch(context, evidence, stop), "Web search")) return finish();

    // Any text comes before any bare address, whatever their confidences: unmatched text at 0.6 is
    // returned ahead of an address at 0.9.
    if (run.bestText) {
        appendEvidence(evidence, "Unknown app: returning best unmatched-text fallback with confidence " +
                                     shortestDecimalText(run.bestText->confidence) + ".");
        return std::move(*run.bestText);
    }
    if (run.bestURL) {
        appendEvidence(evidence, "Unknown app: returning best URL-only fallback with confidence " +
                                     shortestDecimalText(run.bestURL->confidence) + ".");
        return std::move(*run.bestURL);
    }
    return failureResult("No release notes sources available", evidence);
}

void ReleaseNotesResolver::heuristicDiscovery(const AppUpdateContext& context, const std::optional<Url>& homepage,
                                              std::vector<std::string>& evidence, const StepEvaluation& evaluate,
                                              std::stop_token stop) const {
    // Used without a null check, because the constructor creates an engine when none was given.
    const auto found = services_.discoveryEngine->discover(context.appName, context.bundleId, homepage,
                                                           context.sourceMetadata, stop);
    if (!found) return;
    appendEvidence(evidence, "Heuristic engine found URL: " + found->url.absoluteString() + " (Confidence: " +
                                 shortestDecimalText(found->confidence) + ", Source: " +
                                 std::string(rawValue(found->source)) + ")");

    // Builds both kinds of result from the same find. Each has the discovered address and the
    // engine's confidence, which is not lowered when the version does not match, and copies the
    // evidence gathered up to the call.
    const auto makeResult = [&](std::optional<std::string> text, bool matched, std::optional<std::string> failure) {
        ReleaseNotesResult result;
        result.notesText = std::move(text);
        result.notesURL = found->url;
        result.sourceType = ReleaseNotesSourceType::vendor;
        result.versionMatched = matched;
        result.confidence = found->confidence;
        result.evidence = evidence;
        result.failureReason = std::move(failure);
        return result;
    };

    const auto page = pageText(fetchPage(found->url, kPageAccept, stop));
    if (!page) {
        // A failed fetch does not discard the find. This branch and the next two only record why
        // there is no text, then go on to offer the address alone.
        rejectEvidence(evidence, "Heuristic URL fetch failed.");
    } else if (!looksLikeReleaseNotesPage(*page)) {
        appendEvidence(evidence, "Heuristic URL fetched but failed validation as release notes page.");
    } else if (const auto section = versionSectionText(*page, context.targetVersion); !section || section->text.empty()) {
        appendEvidence(evidence, "Heuristic URL fetched but had no extractable notes.");
    } else {
        std::optional<std::string> failure;
        if (!section->versionMatched) failure = "Version not matched on discovered page";
        // Returns only for version-matched text. Unmatched text is kept as a candidate, and the
        // address is offered as well.
        if (evaluate(makeResult(section->text, section->versionMatched, std::move(failure)), "Heuristic Discovery")) {
            return;
        }
    }
    // Without text this result can only become bestURL, so its return value is not needed.
    evaluate(makeResult(std::nullopt, false, "Text extraction failed; URL-only fallback"), "Heuristic Discovery URL");
}

ReleaseNotesResult ReleaseNotesResolver::resolveCustom(const AppUpdateContext& context,
                                                       std::vector<std::string>& evidence,
                                                       std::stop_token stop) const {
    const auto& address = context.sourceMetadata.customUpdateURL;
    // Failures in this method come back as results without notes, so resolve and the chain can
    // move on to other sources.
    if (!address) return failureResult("Custom update URL missing", evidence);
    appendEvidence(evidence, "Custom update URL: " + address->absoluteString());
    const PageFetch fetch = fetchPage(*address, kCustomAccept, stop);
    if (!fetch.succeeded()) return failureResult("Custom update fetch failed", evidence);

    const auto parsed = parseJson(fetch.body, fetch.body.size());
    if (!parsed || !parsed->is_object()) return failureResult("Custom update JSON parse failed", evidence);
    const nlohmann::json& payload = *parsed;
    // Takes the first key that holds a string and skips values of other types: with a number under
    // "notes" and "Fixed a crash" under "releaseNotes", the second is used. An empty string counts
    // as found and ends the search.
    const auto firstText = [&payload](std::initializer_list<const char*> keys) -> std::optional<std::string> {
        for (const char* key : keys) {
            const auto found = payload.find(key);
            if (found != payload.end() && found->is_string()) return found->get<std::string>();
        }
        return std::nullopt;
    };
    const auto notes = firstText({"notes", "releaseNotes"});
    const auto notesAddress = firstText({"notesURL", "releaseNotesURL", "url"});
    const auto version = firstText({"version", "latestVersion"});

    // Needs both a target and a version in the payload; if either is missing, the result is
    // unmatched. A target of 2.1 matches a payload version of "v2.1.0".
    const bool matched = context.targetVersion && version && versionMatches(*context.targetVersion, *version);
    appendEvidence(evidence, "Custom version matched: " + std::string(flag(matched)));

    ReleaseNotesResult result;
    if (notes) {
        // Blank notes leave notesText unset, so callers that test only for its presence do not
        // take whitespace for notes.
        if (std::string trimmed = trimWhitespace(*notes); !trimmed.empty()) result.notesText = std::move(trimmed);
    }
    // The address is offered to the user and fetched later: only a web address is kept.
    if (notesAddress) result.notesURL = webURL(*notesAddress);
    result.sourceType = ReleaseNotesSourceType::custom;
    result.versionMatched = matched;
    // Matched text at 0.95 ends the chain, so the 0.75 matters only when unmatched results are
    // ranked against each other.
    result.confidence = matched ? 0.95 : 0.75;
    result.evidence = evidence;
    if (!notes) result.failureReason = "Custom payload missing notes";
    return result;
}

std::optional<ReleaseNotesResult> ReleaseNotesResolver::lookupITunesNotes(const AppUpdateContext& context,
                                                                          std::vector<std::string>& evidence,
                                                                          std::stop_token stop) const {
    appendEvidence(evidence, "Trying iTunes API lookup for release notes: " + context.bundleId);
    std::optional<ITunesLookup::Result> record;
    if (services_.appStoreLookup) {
        // A failed lookup leaves `record` empty, so it is rejected in the same way as a lookup
        // that found nothing.
        if (auto answer = services_.appStoreLookup->lookup(context.bundleId, stop)) record = std::move(*answer);
    }
    if (!record) {
        rejectEvidence(evidence, "iTunes lookup returned no results for " + context.bundleId + ".");
        return std::nullopt;
    }
    // Missing notes and blank notes are treated alike, and a record without text is dropped
    // although it may have a store address.
    const std::string notes = trimWhitespace(record->releaseNotes.value_or(""));
    if (notes.empty()) {
        rejectEvidence(evidence, "iTunes lookup had no release notes text.");
        return std::nullopt;
    }
    // A record of another kind is still used, but at 0.6 instead of 0.85, so an unmatched one
    // yields to better unmatched text. The kind does not affect whether a version match ends the
    // chain.
    const bool isMac = record->kind == ITunesLookup::kMacSoftwareKind;
    const bool matched = appStoreVersionMatches(context, *record);
    acceptEvidence(evidence, "iTunes API provided release notes (isMac=" + std::string(flag(isMac)) +
                                 ", versionMatched=" + std::string(flag(matched)) + ")");
    ReleaseNotesResult result;
    result.notesText = notes;
    result.notesURL = record->trackViewUrl;
    result.sourceType = ReleaseNotesSourceType::mas;
    result.versionMatched = matched;
    result.confidence = isMac ? 0.85 : 0.6;
    result.evidence = evidence;
    return result;
}

}  // namespace tandrel
