#include "platform/ResourceSeal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "base/Crypto.h"
#include "base/Files.h"
#include "base/TreeWalk.h"
#include "base/Regex.h"
#include "platform/CodeDirectory.h"
#include "platform/CodeSigningStatus.h"

namespace tandrel {

namespace {

// The matching work the omit rules may spend on one path, and on all paths of one validation
// together (the engine's units, about a millisecond each). The seal's rules come from the bundle
// itself, so rules written to backtrack must not hold validation up, alone or many together.
constexpr std::int32_t kOmitRuleWorkLimit = 200;
constexpr std::int32_t kOmitRulesWorkBudget = 1000;

// Omit rules are searched as one pattern, each rule one alternative. A rule whose text would
// change meaning there (quoting to the end, comments, numbered or named references to groups,
// recursion, conditions, control verbs such as (*ACCEPT), a reset match start) is not accepted;
// seals do not write them.
bool canBeAlternative(std::string_view rule) {
    static const Regex unsafe = Regex::fromLiteral(
        R"(\\Q|\\[kgK]|\\[1-9]|\(\?<[a-zA-Z]|\(\?[a-zA-Z-]*x|\(\?[#PR&'|(C0-9+]|\(\?-[0-9]|\(\*)");
    return !unsafe.find(rule);
}

bool isSafeRelativePath(const std::string& path) {
    if (path.empty() || path.front() == '/') return false;
    for (const auto& part : std::filesystem::path(path))
        if (part == ".." || part == ".") return false;
    return true;
}

}  // namespace

std::optional<ResourceSeal> ResourceSeal::parse(std::string_view bytes) {
    auto plist = readPropertyList(bytes);
    if (!plist || plist->dictionaryAt("files2") == nullptr) return std::nullopt;
    ResourceSeal seal;
    seal.plist_ = std::move(*plist);
    return seal;
}

ResourceSealCheck ResourceSeal::check(const std::filesystem::path& contentRoot, const std::filesystem::path& bundleRoot,
                                      const std::vector<std::string>& excluded, bool strict) const {
    ResourceSealCheck result;
    auto fail = [&](std::int32_t status, std::string detail) {
        result.status = status;
        result.detail = std::move(detail);
        return result;
    };
    const PropertyList::Dictionary& files = *plist_.dictionaryAt("files2");
    std::set<std::string> nestedRoots;

    for (const auto& [relative, entry] : files) {
        if (!isSafeRelativePath(relative)) return fail(codeSigningStatus::kResourcesInvalid, "unsafe path " + relative);
        const std::filesystem::path full = contentRoot / relative;
        struct stat status {};
        const bool exists = ::lstat(full.c_str(), &status) == 0;
        std::optional<std::string> sha1, sha256, symlink, cdhash, requirement;
        bool optional = false;
        if (const std::string* data = entry.asData()) {
            sha1 = *data;
        } else if (entry.asDictionary() != nullptr) {
            if (const auto* value = entry.find("hash"); value && value->asData()) sha1 = *value->asData();
            if (const auto* value = entry.find("hash2"); value && value->asData()) sha256 = *value->asData();
            if (const auto* value = entry.find("symlink"); value && value->asString()) symlink = *value->asString();
            if (const auto* value = entry.find("cdhash"); value && value->asData()) cdhash = *value->asData();
            if (const auto* value = entry.find("requirement"); value && value->asString()) requirement = *value->asString();
            if (const auto* value = entry.find("optional"); value && value->asBool()) optional = *value->asBool();
        } else {
            return fail(codeSigningStatus::kResourcesInvalid, "entry " + relative + " is neither data nor a dictionary");
        }
        if (!exists) {
            if (optional) continue;
            return fail(codeSigningStatus::kBadResource, "file missing: " + relative);
        }
        if (cdhash || requirement) {
            nestedRoots.insert(relative);
            result.nestedCode.push_back({relative, cdhash, requirement});
            continue;
        }
        if (symlink) {
            std::error_code error;
            if (!S_ISLNK(status.st_mode) || std::filesystem::read_symlink(full, error).string() != *symlink || error)
                return fail(codeSigningStatus::kBadResource, "symbolic link modified: " + relative);
            continue;
        }
        if (!sha256 && !sha1) return fail(codeSigningStatus::kResourcesInvalid, "entry " + relative + " has no hash");
        if (!S_ISREG(status.st_mode)) return fail(codeSigningStatus::kBadResource, "not a regular file: " + relative);
        const CodeHashType type = sha256 ? CodeHashType::sha256 : CodeHashType::sha1;
        const auto digest = codeHashFile(type, full);
        if (!digest) return fail(codeSigningStatus::kBadResource, "file unreadable: " + relative);
        if (*digest != (sha256 ? *sha256 : *sha1)) return fail(codeSigningStatus::kBadResource, "file modified: " + relative);
    }

    // A file the seal does not list is an added file whatever the flags: the platform reports it so
    // without the strict flag too, and an installed application with one is not its publisher's.
    std::string alternatives;
    if (const auto* rules = plist_.dictionaryAt("rules2")) {
        for (const auto& [pattern, rule] : *rules) {
            const auto* omit = rule.find("omit");
            if (omit == nullptr || !omit->asBool().value_or(false)) continue;
            if (!Regex::compile(pattern)) continue;  // a rule that cannot be read omits nothing
            if (!canBeAlternative(pattern))
                return fail(codeSigningStatus::kResourcesInvalid, "omit rule " + pattern + " is not supported");
            alternatives += (alternatives.empty() ? "(?:" : "|(?:") + pattern + ")";
        }
    }
    std::optional<Regex> omitted;
    if (!alternatives.empty()) {
        auto compiled = Regex::compile(alternatives, RegexOptions{.workLimit = kOmitRuleWorkLimit});
        if (!compiled) return fail(codeSigningStatus::kResourcesInvalid, "omit rules cannot be read together");
        omitted = std::move(*compiled);
    }
    RegexWorkBudget budget(kOmitRulesWorkBudget);
    const std::set<std::string> excludedSet(excluded.begin(), excluded.end());
    std::optional<ResourceSealCheck> failure;
    const auto stop = [&](std::int32_t status, std::string detail) {
        failure = fail(status, std::move(detail));
        return TreeStep::stop;
    };
    // Walked without a stream per level: how deep the folder goes is the bundle's to choose.
    const int walkError = walkTree(contentRoot, [&](const TreeItem& item) {
        // Lexically: a symbolic link is named by its own path, never by the file it points to.
        const std::string relative = std::filesystem::path(item.path).lexically_relative(contentRoot).generic_string();
        const bool isLink = S_ISLNK(item.status.st_mode);
        // Sealed or not, a link leads somewhere inside the bundle, named relative to where it
        // stands: an absolute target names a place outside a bundle that can move, wherever it
        // points today.
        if (isLink && strict) {
            std::error_code unreadable;
            const std::filesystem::path target = std::filesystem::read_symlink(item.path, unreadable);
            if (unreadable || target.is_absolute() || !symbolicLinkLeadsWithin(item.path, bundleRoot))
                return stop(codeSigningStatus::kInvalidSymlink, "symbolic link leads outside the bundle: " + relative);
        }
        if (nestedRoots.count(relative) != 0) return TreeStep::skipBelow;
        if (!isLink && S_ISDIR(item.status.st_mode)) return TreeStep::next;
        if (excludedSet.count(relative) != 0 || files.count(relative) != 0) return TreeStep::next;
        if (omitted) {
            const auto found = omitted->tryFind(relative, budget);
            // Rules that cannot decide within their bound, or within what the validation has left,
            // make the whole seal unusable: a hostile seal costs one budget, not one per file.
            if (!found) return stop(codeSigningStatus::kResourcesInvalid, "omit rules did not finish");
            if (*found) return TreeStep::next;
        }
        return stop(codeSigningStatus::kBadResource, "file added: " + relative);
    });
    if (failure) return *failure;
    if (walkError != 0) return fail(codeSigningStatus::kResourcesInvalid, "content folder unreadable");
    return result;
}

}  // namespace tandrel
