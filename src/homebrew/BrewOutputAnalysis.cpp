// The pure checks of the job manager: what brew's output says about a cask upgrade, what
// Homebrew's Caskroom receipts and the installed bundles prove, and how a job's command is parsed.
// None of them throws or logs; every doubt gives false or none.

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/PropertyList.h"
#include "base/Regex.h"
#include "base/Text.h"
#include "homebrew/BrewJobManager.h"
#include "platform/BundleExecutable.h"

namespace tandrel {

namespace {

namespace fs = std::filesystem;

// Tokens that pass become parts of Caskroom paths and of a regular expression. Having no slash
// keeps a token to one path component, and the alphanumeric first character rules out "..", hidden
// names and anything that reads as an option.
const Regex& namePattern() {
    static const Regex pattern = Regex::fromLiteral("^[A-Za-z0-9][A-Za-z0-9._@+-]*$");
    return pattern;
}

// Requires a leading digit, so a version such as "latest" is refused. The comma is allowed for
// versions like "1.2,345", which caskVersionMatches() splits.
const Regex& versionPattern() {
    static const Regex pattern = Regex::fromLiteral(R"(^[0-9][0-9A-Za-z.,_+\-]*$)");
    return pattern;
}

// Quoted literally (the token matched the name pattern, so it holds no "\\E").
std::string escapedForPattern(std::string_view text) { return "\\Q" + std::string(text) + "\\E"; }

bool isUpgradeCaskJob(const BrewJob& job) {
    return job.type == BrewJobType::upgradeCask || job.type == BrewJobType::upgradeAllCasks;
}

// Lets classifyCompletion() look for one spelling of the cleanup notice, whether its command is
// quoted with backticks or apostrophes. One byte replaces one byte, so positions in the text stay
// the same.
std::string replacingBackticks(std::string_view text) {
    std::string out(text);
    std::ranges::replace(out, '`', '\'');
    return out;
}

// Splits at every line break (LF, CR, and the Unicode line and paragraph separators), keeping
// empty lines.
std::vector<std::string> linesOf(std::string_view text) {
    // The text after the last break is added too, so there is at least one line even for empty
    // text. A CR LF pair counts as two breaks and gives an extra empty line, which does not matter
    // to the error scan.
    std::vector<std::string> lines;
    std::string current;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        const char32_t c = nextCodePointAt(text, i);
        if (isLineTerminator(c)) {
            lines.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it is cleared before the next line
            // is gathered.
            current.clear();
        } else {
            current.append(text.substr(start, i - start));
        }
    }
    lines.push_back(std::move(current));
    return lines;
}

std::optional<std::string> readFile(const fs::path& path) {
    std::ifstream stream(path, std::ios::binary);
    if (!stream) return std::nullopt;
    std::ostringstream bytes;
    bytes << stream.rdbuf();
    // Only a read error on the file counts. An empty file sets the fail bit on `bytes`, not on
    // `stream`, and so comes back as an empty string rather than none.
    if (stream.bad()) return std::nullopt;
    return bytes.str();
}

// Resolves symbolic links in the part of the path that exists, so two spellings of one folder
// compare equal. If that fails, the path is only tidied as text.
fs::path resolved(const fs::path& path) {
    std::error_code error;
    const fs::path canonical = fs::weakly_canonical(path, error);
    return error ? path.lexically_normal() : canonical;
}

}  // namespace

// Reads the old and new version of each target from brew's output. The result is all or nothing:
// one target without a clear transition gives none for the whole job. For target "foo", the lines
// "==> Upgrading foo" and "1.2 -> 1.3" give {foo, 1.2, 1.3}.
std::optional<std::vector<PendingFormulaUpdate>> BrewJobManager::parseUpgradeTransitions(const BrewJob& job,
                                                                                       std::string_view output) {
    if (!isUpgradeCaskJob(job) || job.status == BrewJobStatus::cancelled || job.targets.empty()) return std::nullopt;
    std::vector<PendingFormulaUpdate> kept;
    // The set drops repeated targets, so each token yields one transition.
    for (const std::string& token : std::set<std::string>(job.targets.begin(), job.targets.end())) {
        if (!namePattern().matchesWhole(token)) return std::nullopt;
        // (?m) ties ^ and $ to single lines. The heading must end right after the token, so "foo"
        // does not match the heading of "foo-beta". Both the ASCII and the Unicode arrow are
        // accepted.
        const auto pattern = Regex::compile("(?m)^==> Upgrading " + escapedForPattern(token) +
                                            R"(\s*\n[ \t]*([^\s]+)[ \t]+(?:->|→)[ \t]+([^\s]+)[ \t]*$)");
        if (!pattern) return std::nullopt;
        std::optional<PendingFormulaUpdate> first;
        for (const RegexMatch& match : pattern->allMatches(output)) {
            if (match.groups.size() < 3 || !match.groups[1] || !match.groups[2]) continue;
            PendingFormulaUpdate triple{token, *match.groups[1], *match.groups[2]};
            if (!first) {
                first = std::move(triple);
            } else if (triple != *first) {
                // The output may repeat a transition, but two different ones for the same token
                // leave it open which was installed.
                return std::nullopt;
            }
        }
        // Equal versions mean nothing was upgraded, so they do not count as a transition.
        if (!first || first->fromVersion == first->toVersion) return std::nullopt;
        if (!versionPattern().matchesWhole(first->toVersion)) return std::nullopt;
        kept.push_back(std::move(*first));
    }
    std::ranges::sort(kept, {}, &PendingFormulaUpdate::name);
    return kept;
}

// True when the last refusal in the text concerns a cask that is not among the job's targets; a
// job without targets accepts any such refusal. For "Error: Refusing to load cask user/tap/foo
// from untrusted tap user/tap" the reference is "user/tap/foo": targets "foo" and "user/tap/foo"
// give false, target "bar" gives true.
bool BrewJobManager::untrustedTapRefusal(std::string_view text, const BrewJob& job) {
    constexpr std::string_view refusal = "Error: Refusing to load cask ";
    constexpr std::string_view untrusted = " from untrusted tap ";
    if (text.find(refusal) == std::string_view::npos || text.find(untrusted) == std::string_view::npos) return false;
    std::string_view piece = text.substr(text.rfind(refusal) + refusal.size());
    const std::string reference(piece.substr(0, piece.find(untrusted)));
    if (job.targets.empty()) return true;
    // A target may be written without its tap, so the last part of the reference is compared as
    // well as the whole.
    const std::vector<std::string> parts = splitNonEmpty(reference, '/');
    for (const std::string& target : job.targets) {
        if (target == reference) return false;
        if (!parts.empty() && target == parts.back()) return false;
    }
    return true;
}

// True only for output that does contain errors, all of them refusals of casks outside the job,
// while every target shows a transition and a success message. Output without an error line gives
// false too, so false does not mean that the upgrade failed.
bool BrewJobManager::classifyCompletion(const BrewJob& job, std::string_view output) {
    const std::string text = replacingBackticks(output);
    const auto transitions = parseUpgradeTransitions(job, text);
    if (!transitions) return false;
    const std::size_t notice = text.rfind("'brew cleanup' has not been run");
    if (notice == std::string::npos) return false;
    // Success messages count only ahead of the last cleanup notice; one that appears after it
    // proves nothing here.
    const std::string_view before = std::string_view(text).substr(0, notice);
    for (const auto& transition : *transitions)
        if (before.find(transition.name + " was successfully upgraded!") == std::string_view::npos) return false;
    bool anyError = false;
    for (const std::string& line : linesOf(text)) {
        // Lines shaped like "[...] job=... event=..." are skipped, since a word such as "failed"
        // in them would otherwise count as an error from brew.
        const bool ownEvent = line.starts_with("[") && line.find("] job=") != std::string::npos &&
                              line.find(" event=") != std::string::npos;
        if (ownEvent) continue;
        const std::string lower = toLower(line);
        const bool isError = line.find("Error:") != std::string::npos ||
                             lower.find("permission denied") != std::string::npos ||
                             lower.find("failed") != std::string::npos;
        if (!isError) continue;
        anyError = true;
        // Each error line is tested alone, so a refusal on one line cannot excuse an error on
        // another.
        if (!untrustedTapRefusal(line, job)) return false;
    }
    return anyError;
}

// Compares a cask version with the two versions in a bundle's Info.plist. "1.2,345" needs short
// version 1.2 and build version 345 together; "1.2" may equal either one; three or more parts
// match nothing. An absent bundle version equals no part.
bool BrewJobManager::caskVersionMatches(std::string_view expected, const std::optional<std::string>& shortVersion,
                                        const std::optional<std::string>& buildVersion) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = expected.find(',', start);
        parts.emplace_back(expected.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    if (parts.size() == 2) return shortVersion == parts[0] && buildVersion == parts[1];
    if (parts.size() == 1) return shortVersion == parts[0] || buildVersion == parts[0];
    return false;
}

// Checks that a bundle lies directly in one of `folders`, is a complete application and carries
// `version`. It reads the bundle on disk, so the receipt's word alone is not enough.
bool BrewJobManager::validateCaskApplication(const fs::path& application, const std::vector<fs::path>& folders,
                                             const std::string& version) {
    if (application.extension() != ".app") return false;
    // Links are resolved before the parent is taken, so an application linked into an allowed
    // folder is judged by where it really lies. Only direct children pass; a bundle in a subfolder
    // is refused.
    const fs::path parent = resolved(application).parent_path();
    const bool allowed = std::ranges::any_of(folders, [&](const fs::path& folder) { return resolved(folder) == parent; });
    if (!allowed) return false;
    const auto plist = readPropertyListFile(application / "Contents" / "Info.plist");
    if (!plist || !plist->asDictionary()) return false;
    const std::string* type = plist->stringAt("CFBundlePackageType");
    if (!type || *type != "APPL") return false;
    const std::string* identifier = plist->stringAt("CFBundleIdentifier");
    if (!identifier || identifier->empty()) return false;
    // The main executable, read the one way (a plain name, a regular file), and executable.
    const auto binary = bundleMainExecutable(application, *plist);
    if (!binary || ::access(binary->c_str(), X_OK) != 0) return false;
    const auto optionalString = [&](std::string_view key) -> std::optional<std::string> {
        const std::string* value = plist->stringAt(key);
        return value ? std::optional<std::string>(*value) : std::nullopt;
    };
    return caskVersionMatches(version, optionalString("CFBundleShortVersionString"), optionalString("CFBundleVersion"));
}

// Accepts a cask only when the version folder, the receipt and the installed applications all
// agree. `token` and `version` are joined into paths unchecked here; verifyInstalledCaskVersions()
// checks them against the patterns before calling.
bool BrewJobManager::verifyCaskInstallReceipt(const fs::path& caskroom, const std::string& token,
                                              const std::string& version, double referenceTime,
                                              const std::vector<fs::path>& folders) {
    const fs::path caskFolder = caskroom / token;
    std::error_code error;
    if (!fs::exists(caskFolder / version, error)) return false;
    const auto bytes = readFile(caskFolder / ".metadata" / "INSTALL_RECEIPT.json");
    if (!bytes) return false;
    // With exceptions turned off, malformed JSON comes back as a discarded value, which the next
    // check refuses.
    const nlohmann::json receipt = nlohmann::json::parse(*bytes, nullptr, false);
    if (receipt.is_discarded() || !receipt.is_object()) return false;
    const auto source = receipt.find("source");
    if (source == receipt.end() || !source->is_object()) return false;
    const auto sourceVersion = source->find("version");
    if (sourceVersion == source->end() || !sourceVersion->is_string() || sourceVersion->get<std::string>() != version)
        return false;
    const auto time = receipt.find("time");
    // The receipt must stem from this run, with two seconds of slack: for reference time 1000, a
    // receipt at 998 passes and one at 997.9 is an older install. Both times must use the same
    // unit and epoch.
    if (time == receipt.end() || !time->is_number() || time->get<double>() < referenceTime - 2.0) return false;
    const auto artifacts = receipt.find("uninstall_artifacts");
    if (artifacts == receipt.end() || !artifacts->is_array()) return false;
    std::vector<fs::path> applications;
    for (const auto& artifact : *artifacts) {
        if (!artifact.is_object()) return false;
        if (const auto app = artifact.find("app"); app != artifact.end() && app->is_array() && !app->empty() &&
                                                  app->front().is_string()) {
            std::string name = app->front().get<std::string>();
            const auto& last = app->back();
            // An object at the end of the "app" array can rename the installed bundle: ["Foo.app",
            // {"target": "Bar.app"}] is looked up as Bar.app. All its values must be strings,
            // which is what makes the get<std::string>() below valid.
            if (last.is_object() && std::ranges::all_of(last.items(), [](const auto& item) { return item.value().is_string(); })) {
                if (const auto target = last.find("target"); target != last.end()) name = target->get<std::string>();
            }
            // An absolute name is taken as it is, since validateCaskApplication() checks its
            // folder later. A relative name has to be a plain file name.
            if (name.starts_with("/")) {
                applications.emplace_back(name);
            } else if (name.find('/') != std::string::npos) {
                return false;
            } else {
                std::vector<fs::path> found;
                for (const auto& folder : folders)
                    if (fs::exists(folder / name, error)) found.push_back(folder / name);
                // Exactly one folder must hold the bundle. With none there is nothing to check,
                // and with two it is unclear which copy the cask installed. A folder listed twice
                // would count as two.
                if (found.size() != 1) return false;
                applications.push_back(found.front());
            }
        }
        // Applications can also appear among the paths an uninstall deletes, given as one string
        // or as an array of strings. Only absolute paths ending in ".app" are collected; other
        // entries are passed over without failing the receipt.
        if (const auto uninstall = artifact.find("uninstall"); uninstall != artifact.end() && uninstall->is_array()) {
            for (const auto& entry : *uninstall) {
                if (!entry.is_object()) continue;
                const auto remove = entry.find("delete");
                if (remove == entry.end()) continue;
                std::vector<std::string> paths;
                if (remove->is_string()) {
                    paths.push_back(remove->get<std::string>());
                } else if (remove->is_array() && std::ranges::all_of(*remove, [](const auto& p) { return p.is_string(); })) {
                    for (const auto& path : *remove) paths.push_back(path.get<std::string>());
                }
                for (const auto& path : paths)
                    if (path.starts_with("/") && path.ends_with(".app")) applications.emplace_back(path);
            }
        }
    }
    // Without this check, a receipt that names no application would pass the loop below with
    // nothing verified.
    if (applications.empty()) return false;
    // The set keeps a bundle named under both "app" and "delete" from being checked twice. A
    // single bundle that fails refuses the whole receipt.
    for (const auto& application : std::set<fs::path>(applications.begin(), applications.end()))
        if (!validateCaskApplication(application, folders, version)) return false;
    return true;
}

// Every update needs one Caskroom root whose receipt proves it, and different updates may be
// proven by different roots. An empty list gives true, so a caller that needs evidence must pass
// at least one update.
bool BrewJobManager::verifyInstalledCaskVersions(const std::vector<PendingFormulaUpdate>& updates, double since,
                                                 const std::vector<fs::path>& caskroomRoots,
                                                 const std::vector<fs::path>& applicationFolders) {
    for (const auto& update : updates) {
        if (!namePattern().matchesWhole(update.name) || !versionPattern().matchesWhole(update.toVersion)) return false;
        const bool verified = std::ranges::any_of(caskroomRoots, [&](const fs::path& root) {
            return verifyCaskInstallReceipt(root, update.name, update.toVersion, since, applicationFolders);
        });
        if (!verified) return false;
    }
    return true;
}

// Looks for an application kept at <root>/<token>/<version>/ and returns the first one met. Roots
// are tried in the order given, but directory iteration has no fixed order, so with several
// versions present any of them may be chosen.
std::optional<fs::path> BrewJobManager::preservedApplicationPath(const std::string& token,
                                                                const std::vector<fs::path>& caskroomRoots) {
    if (!namePattern().matchesWhole(token)) return std::nullopt;
    for (const auto& root : caskroomRoots) {
        std::error_code error;
        fs::directory_iterator versions(root / token, error);
        // A root without this cask is normal, as is an entry that is not a folder further down;
        // both are skipped and the search goes on.
        if (error) continue;
        for (const auto& version : versions) {
            // Hidden entries such as .metadata, where the receipt lies, are not versions.
            if (version.path().filename().string().starts_with(".")) continue;
            fs::directory_iterator items(version.path(), error);
            if (error) continue;
            for (const auto& item : items)
                if (item.path().filename().string().ends_with(".app")) return item.path();
        }
    }
    return std::nullopt;
}

// ---- command parsing ----

std::vector<std::string> tokenizeShellCommand(std::string_view text) {
    // Splits on white space outside quotes and removes the quoting: brew install "my app" gives
    // brew, install and my app. A backslash takes the next character literally, except inside
    // single quotes, where it is an ordinary character. Nothing is expanded, so $HOME stays as
    // written.
    std::vector<std::string> words;
    std::string current;
    bool single = false, dbl = false, escaped = false;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        const char32_t c = nextCodePointAt(text, i);
        // Works on whole code points, so a multi-byte character is copied complete and Unicode
        // spaces separate words too.
        const std::string_view character = text.substr(start, i - start);
        if (escaped) {
            current.append(character);
            escaped = false;
        } else if (c == U'\\' && !single) {
            escaped = true;
        } else if (c == U'\'' && !dbl) {
            single = !single;
        } else if (c == U'"' && !single) {
            dbl = !dbl;
        } else if (isUnicodeWhiteSpace(c) && !single && !dbl) {
            if (!current.empty()) words.push_back(std::exchange(current, {}));
        } else {
            current.append(character);
        }
    }
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

// The first word decides: "brew upgrade foo" becomes the arguments upgrade and foo, without brew
// itself. Any other text is returned as a shell command exactly as given, untrimmed and with its
// quoting intact.
CustomCommandInvocation BrewJobManager::customCommandArguments(std::string_view command) {
    const std::vector<std::string> words = tokenizeShellCommand(trimWhitespace(command));
    if (!words.empty() && words.front() == "brew")
        return {CustomCommandInvocation::BrewArguments{std::vector<std::string>(words.begin() + 1, words.end())}};
    return {CustomCommandInvocation::ShellCommand{std::string(command)}};
}

// Names the casks a command installs or upgrades; without --cask or one of the three subcommands
// there are none. Known targets take precedence over the words. With no targets, brew upgrade
// --cask --greedy foo bar gives foo and bar.
std::vector<std::string> BrewJobManager::caskTokens(const std::vector<std::string>& words,
                                                    const std::vector<std::string>& targets) {
    const auto has = [&](std::string_view word) { return std::ranges::find(words, word) != words.end(); };
    if (!has("--cask")) return {};
    if (!has("upgrade") && !has("install") && !has("reinstall")) return {};
    if (!targets.empty()) return targets;
    static const std::set<std::string, std::less<>> skipped = {"brew",   "upgrade", "install", "reinstall",
                                                                "--cask", "--force", "--greedy"};
    std::vector<std::string> tokens;
    for (const std::string& word : words)
        if (!word.starts_with("-") && !skipped.contains(word)) tokens.push_back(word);
    return tokens;
}

// Uses the same pattern as namePattern(), so a token accepted here is also accepted by the receipt
// checks. A tap-qualified name is refused because of its slash.
bool isSafeCaskToken(std::string_view token) {
    static const Regex kToken = Regex::fromLiteral("^[A-Za-z0-9][A-Za-z0-9._@+-]*$");
    return !token.empty() && kToken.matchesWhole(token);
}

// Allows up to two slashes: "foo" and "user/tap/foo" pass, "a/b/c/d" does not. Each part must
// start with a letter or digit, which excludes "..", empty parts and options.
bool isValidHomebrewPackageName(std::string_view name) {
    static const Regex pattern =
        Regex::fromLiteral("^[A-Za-z0-9][A-Za-z0-9._+@-]*(?:/[A-Za-z0-9][A-Za-z0-9._+@-]*){0,2}$");
    return !name.empty() && pattern.matchesWhole(name);
}

// Tells whether a command has exactly the shape that belongs to its job type. The words are
// matched in three stages: fixed leading words, then optional flags, then names whose number must
// fit the type.
bool BrewJobManager::isProducerCommand(BrewJobType type, std::string_view command) {
    const CustomCommandInvocation invocation = customCommandArguments(command);
    const auto* brew = std::get_if<CustomCommandInvocation::BrewArguments>(&invocation.value);
    if (!brew || brew->words.empty()) return false;
    const std::vector<std::string>& words = brew->words;

    // The forms the producers write: the subcommand and the options they put first, options they
    // may add, and how many names follow (every one a Homebrew name).
    struct Form {
        std::vector<std::string_view> leading;
        std::vector<std::string_view> optional;
        std::size_t minimumNames;
        std::size_t maximumNames;
    };
    std::optional<Form> form;
    // The largest size_t, so the upper limit on names cannot be exceeded.
    constexpr std::size_t kAny = static_cast<std::size_t>(-1);
    switch (type) {
        case BrewJobType::upgradeFormula: form = Form{{"upgrade", "--formula"}, {}, 1, 1}; break;
        case BrewJobType::upgradeAllFormulae: form = Form{{"upgrade", "--formula"}, {}, 0, kAny}; break;
        case BrewJobType::upgradeCask: form = Form{{"upgrade", "--cask"}, {"--force", "--greedy"}, 1, 1}; break;
        case BrewJobType::upgradeAllCasks: form = Form{{"upgrade", "--cask"}, {"--force", "--greedy"}, 0, kAny}; break;
        case BrewJobType::adoptCask: form = Form{{"install", "--cask", "--adopt"}, {"--force"}, 1, 1}; break;
        case BrewJobType::adoptAllCasks: form = Form{{"install", "--cask", "--adopt"}, {"--force"}, 1, kAny}; break;
        // A custom job has no fixed form; `form` stays empty and the check below refuses it.
        case BrewJobType::custom: break;
    }
    // The length test must come first, because the loop below indexes `words` up to the number of
    // leading words.
    if (!form || words.size() < form->leading.size()) return false;
    for (std::size_t index = 0; index < form->leading.size(); ++index)
        if (words[index] != form->leading[index]) return false;
    std::size_t names = 0;
    std::set<std::string_view> seenOptions;
    for (std::size_t index = form->leading.size(); index < words.size(); ++index) {
        const std::string& word = words[index];
        if (word.starts_with("-")) {
            // Options come before the names, each at most once.
            if (names > 0 || std::ranges::find(form->optional, word) == form->optional.end()) return false;
            if (!seenOptions.insert(word).second) return false;
            continue;
        }
        if (!isValidHomebrewPackageName(word)) return false;
        ++names;
    }
    // "upgrade --cask" without names fits upgradeAllCasks, whose minimum is 0, but not
    // upgradeCask, which needs exactly one.
    return names >= form->minimumNames && names <= form->maximumNames;
}

}  // namespace tandrel
