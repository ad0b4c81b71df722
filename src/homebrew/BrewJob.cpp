/*
 * Holds the display texts of Homebrew jobs and the JSON form of their history. Labels and batch
 * summaries are derived from a job's status and followUp, so nothing extra is stored for them.
 * Encoding maps a job to an object with jobJson(), and decoding goes back through jobFrom(), whose
 * small readers throw ReadError for decodeBrewJobs() to turn into a message. Both directions rely
 * on the same text tables and key names, so a change on one side needs its match on the other.
 */
#include "homebrew/BrewJob.h"

#include <array>
#include <climits>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/Dates.h"
#include "model/RecordCoding.h"
#include "settings/Localization.h"

namespace tandrel {

// The switch has no default, so a compiler can warn when a new enumerator lacks a title. Custom
// jobs reach the return after it.
std::string_view title(BrewJobType type) {
    switch (type) {
        case BrewJobType::upgradeFormula: return "Upgrade Formula";
        case BrewJobType::upgradeAllFormulae: return "Upgrade All Formulae";
        case BrewJobType::upgradeCask: return "Upgrade Cask";
        case BrewJobType::upgradeAllCasks: return "Upgrade All Casks";
        case BrewJobType::adoptCask: return "Adopt with Homebrew";
        case BrewJobType::adoptAllCasks: return "Adopt All with Homebrew";
        case BrewJobType::custom: break;
    }
    return "Custom Command";
}

// Adoptions and custom commands have no kind, which is also how outdatedItem() knows to give
// nothing for them.
std::optional<HomebrewOutdatedKind> packageKind(BrewJobType type) {
    switch (type) {
        case BrewJobType::upgradeFormula:
        case BrewJobType::upgradeAllFormulae: return HomebrewOutdatedKind::formula;
        case BrewJobType::upgradeCask:
        case BrewJobType::upgradeAllCasks: return HomebrewOutdatedKind::cask;
        default: return std::nullopt;
    }
}

BrewJob BrewJob::queued(BrewJobType type, std::vector<std::string> targets, std::string command, double now) {
    BrewJob job;
    job.id = Uuid::random();
    job.type = type;
    job.targets = std::move(targets);
    job.command = std::move(command);
    job.status = BrewJobStatus::queued;
    job.createdAt = canonicalInstant(now);
    // The log name comes from the random id, so jobs with equal commands still get different log
    // files.
    job.logFileName = job.id.text() + ".log";
    return job;
}

namespace {

// Position is meaning here: rawValue() indexes these tables with the enumerator's number, and
// enumFromText() casts the index back. Each table must follow the order of its enum, and a new
// enumerator needs its text at the same place. The texts are stored in the history, so changing
// one makes entries that hold the old text unreadable.
constexpr std::array kTypeTexts = {"upgradeFormula",  "upgradeAllFormulae", "upgradeCask", "upgradeAllCasks",
                                   "adoptCask",       "adoptAllCasks",      "custom"};
constexpr std::array kStatusTexts = {"queued",          "running",   "success", "failed",
                                     "needsPermission", "cancelled", "skipped"};
constexpr std::array kFollowUpTexts = {"retry", "instructions", "apps", "attention", "none"};

template <class E, std::size_t N>
std::optional<E> enumFromText(const std::array<const char*, N>& texts, std::string_view text) {
    // Compares exactly, including case. In the status table "failed" matches at i = 3 and becomes
    // the enumerator with the value 3.
    for (std::size_t i = 0; i < N; ++i)
        if (text == texts[i]) return static_cast<E>(i);
    return std::nullopt;
}

// Fills %lld placeholders in order.
std::string format(std::string_view key, std::initializer_list<long long> numbers) {
    // The whole key is looked up first and the numbers go into the translated text, which must
    // keep its placeholders in the same order. Surplus numbers are dropped, and surplus
    // placeholders stay as they are.
    std::string text = localized(key);
    for (const long long number : numbers) {
        const auto at = text.find("%lld");
        if (at == std::string::npos) break;
        text.replace(at, 4, std::to_string(number));
    }
    return text;
}

enum class Category { updated, upToDate, needsAttention, cancelled, other };

Category categoryOf(const BrewJob& job) {
    switch (job.status) {
        case BrewJobStatus::success: return Category::updated;
        case BrewJobStatus::failed:
        case BrewJobStatus::needsPermission: return Category::needsAttention;
        case BrewJobStatus::cancelled: return Category::cancelled;
        case BrewJobStatus::skipped:
            // An unset followUp is not the same as BrewJobFollowUp::none: a skipped job is up to
            // date only when none was recorded explicitly, and an empty optional counts as needing
            // attention.
            return job.followUp == BrewJobFollowUp::none ? Category::upToDate : Category::needsAttention;
        default: return Category::other;
    }
}

}  // namespace

std::string_view rawValue(BrewJobType type) { return kTypeTexts[static_cast<std::size_t>(type)]; }
std::string_view rawValue(BrewJobStatus status) { return kStatusTexts[static_cast<std::size_t>(status)]; }
std::string_view rawValue(BrewJobFollowUp followUp) { return kFollowUpTexts[static_cast<std::size_t>(followUp)]; }

// Splits skipped jobs as categoryOf() does, so that a row and the batch summary agree; keep the
// two in step. Failed jobs, those that need permission and skipped ones with something left to do
// share the final label.
std::string BrewJob::rowStatusLabel() const {
    switch (status) {
        case BrewJobStatus::queued: return localized("Queued");
        case BrewJobStatus::running: return localized("Upgrading");
        case BrewJobStatus::success: return localized("Updated");
        case BrewJobStatus::cancelled: return localized("Cancelled");
        case BrewJobStatus::skipped:
            if (followUp == BrewJobFollowUp::none) return localized("Up to Date");
            break;
        default: break;
    }
    return localized("Needs attention");
}

std::optional<HomebrewOutdatedItem> BrewJob::outdatedItem() const {
    // An outdated item describes one package, so a job with no target, with several targets or of
    // a type without a package kind gives nothing.
    if (targets.size() != 1 || !packageKind(type)) return std::nullopt;
    HomebrewOutdatedItem item;
    item.name = targets.front();
    // The expected update is preferred over the first pending one; with neither, the item has its
    // name but default versions.
    const PendingFormulaUpdate* source = expectedPackageUpdate ? &*expectedPackageUpdate
                                         : pendingFormulaUpdates.empty() ? nullptr
                                                                         : &pendingFormulaUpdates.front();
    if (source) {
        item.installedVersion = source->fromVersion;
        item.latestVersion = source->toVersion;
    }
    item.isManualInstaller = followUp == BrewJobFollowUp::instructions;
    item.homepageURL = packageHomepage;
    return item;
}

std::string batchSummaryText(const std::vector<BrewJob>& jobs) {
    if (jobs.empty()) return localized("Preparing upgrades…");
    long long updated = 0, upToDate = 0, attention = 0, cancelled = 0, finished = 0, upgrading = 0;
    for (const BrewJob& job : jobs) {
        switch (categoryOf(job)) {
            case Category::updated: ++updated; break;
            case Category::upToDate: ++upToDate; break;
            case Category::needsAttention: ++attention; break;
            case Category::cancelled: ++cancelled; break;
            case Category::other: break;
        }
        if (!job.isActive()) ++finished;
        if (job.status == BrewJobStatus::running) ++upgrading;
    }
    const auto total = static_cast<long long>(jobs.size());
    constexpr std::string_view separator = " · ";
    // The breakdown replaces the progress line only once no job is active. Zero counts are left
    // out: three updated jobs and one failed give "3 updated · 1 need attention" in English.
    if (finished == total) {
        std::string text;
        const auto add = [&](long long count, std::string_view key) {
            if (count <= 0) return;
            if (!text.empty()) text += separator;
            text += format(key, {count});
        };
        add(updated, "%lld updated");
        add(upToDate, "%lld up to date");
        add(attention, "%lld need attention");
        add(cancelled, "%lld cancelled");
        return text;
    }
    // Problems show while the batch is still going: finished 2, total 5, upgrading 1 and attention
    // 1 give "2 of 5 finished · 1 upgrading · 1 need attention".
    std::string text = format("%lld of %lld finished · %lld upgrading", {finished, total, upgrading});
    if (attention > 0) text += std::string(separator) + format("%lld need attention", {attention});
    return text;
}

// ---- JSON ----

namespace {

using nlohmann::json;

json transitionJson(const PendingFormulaUpdate& update) {
    return json{{"name", update.name}, {"fromVersion", update.fromVersion}, {"toVersion", update.toVersion}};
}

// Unset optionals are left out rather than written as null, though member() reads both the same
// way, and the two lists are written even when empty. Times change their epoch here and change
// back in date(), so the two conversions must stay paired.
json jobJson(const BrewJob& job) {
    json object = json::object();
    object["id"] = job.id.text();
    object["type"] = rawValue(job.type);
    object["targets"] = job.targets;
    object["command"] = job.command;
    object["status"] = rawValue(job.status);
    object["createdAt"] = since2001From1970(job.createdAt);
    if (job.startedAt) object["startedAt"] = since2001From1970(*job.startedAt);
    if (job.finishedAt) object["finishedAt"] = since2001From1970(*job.finishedAt);
    if (job.exitCode) object["exitCode"] = *job.exitCode;
    if (job.outcomeDetail) object["outcomeDetail"] = *job.outcomeDetail;
    object["logFileName"] = job.logFileName;
    json updates = json::array();
    for (const auto& update : job.pendingFormulaUpdates) updates.push_back(transitionJson(update));
    object["pendingFormulaUpdates"] = std::move(updates);
    json adoptions = json::array();
    for (const auto& adoption : job.pendingAdoptions) {
        adoptions.push_back(json{{"name", adoption.name},
                                 {"bundleIdentifier", adoption.bundleIdentifier},
                                 {"installLocation", fileURLText(adoption.installLocation)},
                                 {"wasIgnored", adoption.wasIgnored}});
    }
    object["pendingAdoptions"] = std::move(adoptions);
    if (job.extraEnv) object["extraEnv"] = *job.extraEnv;
    if (job.batchID) object["batchID"] = job.batchID->text();
    if (job.expectedPackageUpdate) object["expectedPackageUpdate"] = transitionJson(*job.expectedPackageUpdate);
    if (job.packageHomepage) object["packageHomepage"] = job.packageHomepage->absoluteString();
    if (job.followUp) object["followUp"] = rawValue(*job.followUp);
    return object;
}

// Thrown by the readers below and caught in decodeBrewJobs(), which puts the job's index before
// the message and a full stop after it, so messages are written as fragments.
struct ReadError {
    std::string message;
};

// Treats a null value as an absent key. The pointer refers into the parsed document and is valid
// only while that lives.
const json* member(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return nullptr;
    return &*found;
}

const json& require(const json& object, const char* key) {
    const json* value = member(object, key);
    if (!value) throw ReadError{std::string("missing \"") + key + "\""};
    return *value;
}

std::string text(const json& value, const char* key) {
    if (!value.is_string()) throw ReadError{std::string("\"") + key + "\" is not a string"};
    return value.get<std::string>();
}

double date(const json& value, const char* key) {
    if (!value.is_number()) throw ReadError{std::string("\"") + key + "\" is not a number"};
    return since1970From2001(value.get<double>());
}

Uuid uuid(const json& value, const char* key) {
    const auto parsed = Uuid::parse(text(value, key));
    if (!parsed) throw ReadError{std::string("\"") + key + "\" is not a UUID"};
    return *parsed;
}

// E cannot be deduced and must be named by the caller. Unknown text is an error rather than a
// default, so a job with an unfamiliar type or status is not read as some other one.
template <class E, std::size_t N>
E enumValue(const std::array<const char*, N>& texts, const json& value, const char* key) {
    const auto parsed = enumFromText<E>(texts, text(value, key));
    if (!parsed) throw ReadError{std::string("unknown \"") + key + "\" " + value.get<std::string>()};
    return *parsed;
}

// A bundle's place as the history stores it: an absolute file URL. Histories written before the
// URL form hold the absolute path itself, which still reads as that place.
std::string fileLocation(const std::string& value) {
    // A plain path such as /Applications/Foo.app is returned unchanged. A NUL is refused because C
    // file calls would stop there and see a shorter path. The next encoding writes either form as
    // a file URL.
    if (const auto path = pathFromFileURLText(value)) return path->string();
    if (value.starts_with('/') && value.find('\0') == std::string::npos) return value;
    throw ReadError{"\"installLocation\" is not an absolute file URL"};
}

PendingFormulaUpdate transition(const json& value) {
    if (!value.is_object()) throw ReadError{"a transition is not an object"};
    // Braced initialisers are evaluated left to right, so the first bad field is the one reported,
    // and their order must match the struct's fields.
    return {text(require(value, "name"), "name"), text(require(value, "fromVersion"), "fromVersion"),
            text(require(value, "toVersion"), "toVersion")};
}

// id, type, targets, command, status, createdAt and logFileName must be present. The other keys
// may be absent or null, but a value of the wrong type still fails the job. Unknown keys are
// ignored.
BrewJob jobFrom(const json& object) {
    if (!object.is_object()) throw ReadError{"an element is not an object"};
    BrewJob job;
    job.id = uuid(require(object, "id"), "id");
    job.type = enumValue<BrewJobType>(kTypeTexts, require(object, "type"), "type");
    const json& targets = require(object, "targets");
    if (!targets.is_array()) throw ReadError{"\"targets\" is not an array"};
    for (const json& target : targets) job.targets.push_back(text(target, "targets"));
    job.command = text(require(object, "command"), "command");
    job.status = enumValue<BrewJobStatus>(kStatusTexts, require(object, "status"), "status");
    job.createdAt = date(require(object, "createdAt"), "createdAt");
    if (const json* value = member(object, "startedAt")) job.startedAt = date(*value, "startedAt");
    if (const json* value = member(object, "finishedAt")) job.finishedAt = date(*value, "finishedAt");
    if (const json* value = member(object, "exitCode")) {
        if (!value->is_number_integer()) throw ReadError{"\"exitCode\" is not an integer"};
        const auto code = value->get<long long>();
        // The parser holds numbers without a minus sign as unsigned, so that value is tested on
        // its own: 18446744073709551615 read as long long becomes -1 and would pass the signed
        // range check below.
        if (value->is_number_unsigned() && value->get<unsigned long long>() > INT_MAX)
            throw ReadError{"\"exitCode\" is out of range"};
        if (code < INT_MIN || code > INT_MAX) throw ReadError{"\"exitCode\" is out of range"};
        job.exitCode = static_cast<std::int32_t>(code);
    }
    if (const json* value = member(object, "outcomeDetail")) job.outcomeDetail = text(*value, "outcomeDetail");
    job.logFileName = text(require(object, "logFileName"), "logFileName");
    if (const json* value = member(object, "pendingFormulaUpdates")) {
        if (!value->is_array()) throw ReadError{"\"pendingFormulaUpdates\" is not an array"};
        for (const json& element : *value) job.pendingFormulaUpdates.push_back(transition(element));
    }
    if (const json* value = member(object, "pendingAdoptions")) {
        if (!value->is_array()) throw ReadError{"\"pendingAdoptions\" is not an array"};
        for (const json& element : *value) {
            if (!element.is_object()) throw ReadError{"an adoption is not an object"};
            PendingHomebrewAdoption adoption;
            adoption.name = text(require(element, "name"), "name");
            adoption.bundleIdentifier = text(require(element, "bundleIdentifier"), "bundleIdentifier");
            adoption.installLocation = fileLocation(text(require(element, "installLocation"), "installLocation"));
            const json& ignored = require(element, "wasIgnored");
            if (!ignored.is_boolean()) throw ReadError{"\"wasIgnored\" is not a Boolean"};
            adoption.wasIgnored = ignored.get<bool>();
            job.pendingAdoptions.push_back(std::move(adoption));
        }
    }
    if (const json* value = member(object, "extraEnv")) {
        if (!value->is_object()) throw ReadError{"\"extraEnv\" is not an object"};
        // An empty object gives an empty map, not an unset extraEnv, and that difference survives
        // encoding.
        std::map<std::string, std::string> environment;
        for (const auto& [key, entry] : value->items()) environment[key] = text(entry, "extraEnv");
        job.extraEnv = std::move(environment);
    }
    if (const json* value = member(object, "batchID")) job.batchID = uuid(*value, "batchID");
    if (const json* value = member(object, "expectedPackageUpdate")) job.expectedPackageUpdate = transition(*value);
    if (const json* value = member(object, "packageHomepage")) {
        auto url = Url::parse(text(*value, "packageHomepage"));
        if (!url) throw ReadError{"\"packageHomepage\" is not a URL"};
        job.packageHomepage = std::move(*url);
    }
    if (const json* value = member(object, "followUp"))
        job.followUp = enumValue<BrewJobFollowUp>(kFollowUpTexts, *value, "followUp");
    return job;
}

}  // namespace

std::string encodeBrewJobs(const std::vector<BrewJob>& jobs) {
    json array = json::array();
    for (const BrewJob& job : jobs) array.push_back(jobJson(job));
    // Writes one line without indentation. Invalid UTF-8, which a command or path may hold,
    // becomes U+FFFD; the default handler would throw instead of returning the text.
    return array.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::expected<std::vector<BrewJob>, std::string> decodeBrewJobs(std::string_view bytes) {
    const json parsed = json::parse(bytes, nullptr, false);
    if (parsed.is_discarded()) return std::unexpected("The job history is not valid JSON.");
    if (!parsed.is_array()) return std::unexpected("The job history is not a JSON array.");
    std::vector<BrewJob> jobs;
    // All or nothing: the first unreadable job discards those already read. Indexes count from 0,
    // so a third element that lacks only its status gives: Job 2 cannot be read: missing "status".
    for (std::size_t i = 0; i < parsed.size(); ++i) {
        try {
            jobs.push_back(jobFrom(parsed[i]));
        } catch (const ReadError& error) {
            return std::unexpected("Job " + std::to_string(i) + " cannot be read: " + error.message + ".");
        } catch (const nlohmann::json::exception& error) {
            return std::unexpected("Job " + std::to_string(i) + " cannot be read: " + error.what());
        }
    }
    return jobs;
}

}  // namespace tandrel
