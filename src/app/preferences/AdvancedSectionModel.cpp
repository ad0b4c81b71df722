/*
 * Works out the state of the tools and the privileged helper, and turns such states into the
 * captions, button titles and enabled flags of their rows. A tool's state comes from looking for
 * files; the helper's comes from a connection test, followed by a version comparison or, when the
 * test fails, by the client's diagnosis of the setup. WardkeepHelperMaintenance puts the helper
 * client behind the HelperMaintenance interface that checkHelperStatus works with. Kinds that
 * carry a message have it shown unchanged, so whoever builds such a status must supply finished,
 * localized text.
 */
#include "app/preferences/AdvancedSectionModel.h"

#include <sys/stat.h>

#include "base/Regex.h"
#include "base/SensitiveTextRedaction.h"
#include "helper/WardkeepClient.h"
#include "settings/Localization.h"

namespace tandrel {

using Kind = DependencyStatus::Kind;

std::string brewStatusText(const DependencyStatus& brew) {
    switch (brew.kind) {
        case Kind::checking: return localized("Checking...");
        case Kind::installed: return localized("Installed \u2014 enables Homebrew cask updates");
        case Kind::outdated: return localized("Installed");
        case Kind::notInstalled: return localized("Required for Homebrew cask updates");
        case Kind::installing: return localized("Installing in Terminal \u2014 switch back when done");
        case Kind::failed:
        case Kind::needsRepair:
        case Kind::notRunning:
        case Kind::refused:
        case Kind::unavailable: return brew.message;
    }
    // The switch has no default and each enumerator returns, so a compiler can warn when a new
    // kind is not handled. This line only serves a value outside the enumeration.
    return {};
}

std::string masStatusText(const DependencyStatus& mas, const DependencyStatus& brew) {
    switch (mas.kind) {
        case Kind::checking: return localized("Checking...");
        case Kind::installed: return localized("Installed \u2014 enables App Store updates");
        case Kind::outdated: return localized("Installed");
        case Kind::notInstalled:
            // Any brew state other than installed, checking and outdated included, gives the
            // sentence that asks for Homebrew first.
            return brew.kind == Kind::installed ? localized("Required for App Store updates")
                                                : localized("Requires Homebrew \u2014 install Homebrew first");
        case Kind::installing: return localized("Installing...");
        case Kind::failed:
        case Kind::needsRepair:
        case Kind::notRunning:
        case Kind::refused:
        case Kind::unavailable: return mas.message;
    }
    return {};
}

DependencyStatus masStatusOnThisSystem() {
    // With this kind masStatusText shows the sentence whatever the state of Homebrew is, and
    // dependencyButtonDisabled turns the row's button off.
    return {DependencyStatus::Kind::unavailable,
            localized("The App Store is not available on Linux, so there are no App Store updates to install.")};
}

std::string helperStatusText(const DependencyStatus& helper) {
    switch (helper.kind) {
        case Kind::checking: return localized("Checking...");
        case Kind::installed: return localized("Installed \u2014 protected updates use the signed helper");
        case Kind::outdated: return localized("Update available \u2014 click Re-install to apply fixes");
        case Kind::notInstalled:
            return localized("Not installed \u2014 required for protected updates; Tandrel never handles your password");
        case Kind::installing: return localized("Installing...");
        // The message is the program's own sentence, saying what failed (helperChangeFailure).
        case Kind::failed:
        case Kind::needsRepair:
        case Kind::notRunning:
        case Kind::refused:
        case Kind::unavailable: return helper.message;
    }
    return {};
}

std::string dependencyButtonTitle(const DependencyStatus& status, bool isHelper) {
    switch (status.kind) {
        case Kind::checking:
        case Kind::installing: return "...";
        case Kind::installed: return localized("Installed");
        // The one state in which isHelper changes the title.
        case Kind::outdated: return localized(isHelper ? "Update" : "Install");
        case Kind::notInstalled:
        // An unavailable row reads "Install" as well, but its button is disabled, so the title
        // offers nothing that could be pressed.
        case Kind::unavailable: return localized("Install");
        case Kind::failed: return localized("Retry");
        case Kind::needsRepair: return localized("Repair\u2026");
        case Kind::notRunning:
        case Kind::refused: return localized("Check Again");
    }
    return {};
}

bool dependencyButtonDisabled(const DependencyStatus& status) {
    // unavailable is disabled too. That leaves outdated, notInstalled, failed, needsRepair,
    // notRunning and refused, the states in which a press can change something or ask again.
    return status.kind == Kind::checking || status.kind == Kind::installed || status.kind == Kind::installing ||
           status.kind == Kind::unavailable;
}

std::string exportStatusText(const ExportStatus& status) {
    switch (status.kind) {
        case ExportStatus::Kind::idle: return localized("Creates a redacted diagnostic file");
        case ExportStatus::Kind::exporting: return localized("Preparing logs without blocking Tandrel\u2026");
        // The translated part ends in its own space and the file name is appended untranslated, as
        // in "Saved log.txt".
        case ExportStatus::Kind::saved: return localized("Saved ") + status.text;
        case ExportStatus::Kind::failed: return localized("Export failed: ") + status.text;
    }
    return {};
}

std::string exportButtonTitle(const ExportStatus& status) {
    return localized(status.kind == ExportStatus::Kind::exporting ? "Exporting\u2026" : "Export\u2026");
}

std::optional<std::filesystem::path> firstExistingFile(const std::vector<std::filesystem::path>& probes) {
    for (const auto& probe : probes) {
        // stat follows symbolic links, so a dangling link does not count, while a directory would.
        // A path that cannot be examined is passed over like a missing one. The order of the
        // probes decides which path is returned; an empty list gives none.
        struct stat info {};
        if (::stat(probe.c_str(), &info) == 0) return probe;
    }
    return std::nullopt;
}

DependencyStatus detectTool(const std::vector<std::filesystem::path>& probes) {
    return firstExistingFile(probes) ? DependencyStatus{Kind::installed, {}} : DependencyStatus{Kind::notInstalled, {}};
}

std::string redactedExportFailure(std::string_view message) {
    // Compiled once, on first use. A match runs up to the next white space, comma or semicolon:
    // "Cannot write /home/me/log.txt, disk full" becomes "Cannot write [redacted path], disk
    // full". The look-behind leaves "example.com/home/x" alone, because a letter stands right
    // before the slash.
    static const Regex paths = Regex::fromLiteral(R"((?<![A-Za-z0-9])/(?:Users|home|Volumes|private|var|tmp)/[^\s,;]+)");
    return paths.replaceAll(redactSensitiveText(message), "[redacted path]");
}

DependencyStatus checkHelperStatus(HelperMaintenance& helper) {
    // The error text of the failed test is dropped, since unreachableStatus finds its own reason.
    // Each of the two questions has its own limit of 5 s, so a helper that answers the first late
    // and the second not at all can hold the thread for about 10 s.
    if (!helper.verifyConnection(5)) return helper.unreachableStatus();
    const auto version = helper.queryHelperVersion(5);
    // The versions are compared as text for equality, not by order: with "15" required, "14" and
    // "16" both end up as outdated.
    if (version && *version == kRequiredHelperVersion) return {Kind::installed, {}};
    return {Kind::outdated, {}};
}

std::expected<void, std::string> WardkeepHelperMaintenance::verifyConnection(double timeout) {
    auto verified = client_.verifyConnection(timeout);
    if (!verified) return std::unexpected(verified.error().description());
    return {};
}

std::optional<std::string> WardkeepHelperMaintenance::queryHelperVersion(double timeout) {
    return client_.queryHelperVersion(timeout);
}

// An empty reason has to be ruled out before its last character is read, because back() on an
// empty view is undefined.
std::string helperChangeFailure(HelperChange change, std::string_view reason) {
    // A reason that is no full sentence ("Authorization failed (-60006)") gets its full stop.
    const bool sentence = !reason.empty() && std::string_view(".!?").find(reason.back()) != std::string_view::npos;
    // A missing full stop goes after the closing quotation mark, so the reason itself is quoted
    // unchanged: “Disk full” is followed by ". ", but “Disk is full.” only by a space.
    return localized(change == HelperChange::repair ? "Tandrel's helper could not be repaired." :
                                                      "Tandrel's helper could not be installed.") +
           " " + localized("Reason:") + " \u201C" + std::string(reason) + "\u201D" + (sentence ? " " : ". ") +
           localized("Resolve that, then choose Retry.");
}

std::optional<std::string> WardkeepHelperMaintenance::repairHelper() {
    auto error = client_.repairHelper(true, std::nullopt);
    // An empty result means success here, the reverse of queryHelperVersion, where it means that
    // no version was obtained.
    if (!error) return std::nullopt;
    // An installation's own reason, without the client's "Failed to install privileged helper: ".
    if (error->kind == WardkeepClientError::Kind::blessingFailed) return error->message;
    return error->description();
}

bool WardkeepHelperMaintenance::registrationRequiresApproval() const { return client_.registrationRequiresApproval(); }

namespace {

// The commands stand on their own lines below the sentence, to select or copy; where the sentence
// quotes them, it points to them instead.
std::string pointingBelow(std::string text, const std::string& commands) {
    std::vector<std::string> lines;
    for (std::size_t from = 0; from <= commands.size() && !commands.empty();) {
        // For the last line find returns npos, which min turns into the text's length. Without
        // that, end + 1 would wrap round to 0 and the loop would start over for ever.
        const std::size_t end = std::min(commands.find('\n', from), commands.size());
        // Blank lines are dropped, so they do not shift the ordinals: "a\n\nb" gives the two
        // commands "a" and "b".
        if (end > from) lines.push_back(commands.substr(from, end - from));
        from = end + 1;
    }
    static constexpr std::string_view kOrdinals[] = {"the first command below", "the second command below",
                                                     "the third command below"};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The quotation marks are part of the search, so a command is not found inside a longer
        // one, and they disappear with the replacement. With the commands "a" and "b", the
        // sentence 'Run "a", then "b".' becomes "Run the first command below, then the second
        // command below."
        const std::string quoted = "\"" + lines[i] + "\"";
        const auto at = text.find(quoted);
        // The ordinal follows the command's place in the list, not the number of matches: if the
        // first command is not quoted, the second is still called the second.
        if (at == std::string::npos) continue;
        const std::string_view pointer = lines.size() == 1 ? std::string_view("the command below")
                                         : i < std::size(kOrdinals) ? kOrdinals[i] : std::string_view("a command below");
        text.replace(at, quoted.size(), localized(pointer));
    }
    return text;
}

}  // namespace

DependencyStatus WardkeepHelperMaintenance::unreachableStatus() {
    const WardkeepSetupState state = client_.diagnoseSetup();
    switch (state.kind) {
        // No message is needed, because helperStatusText has its own sentence for this kind.
        case WardkeepSetupState::Kind::notInstalled: return {Kind::notInstalled, {}};
        case WardkeepSetupState::Kind::notRunning: {
            // Without a command there is nothing for an administrator to run, so the row becomes
            // needsRepair and its button offers the repair instead of "Check Again".
            if (state.command.empty()) return {Kind::needsRepair, localized("Installed, not running. ") + state.reason};
            return {Kind::notRunning, localized("Installed, not running. ") + pointingBelow(state.reason, state.command),
                    state.command};
        }
        case WardkeepSetupState::Kind::needsRepair: return {Kind::needsRepair, localized("Needs repair. ") + state.reason};
        case WardkeepSetupState::Kind::refusingAccount:
            return {Kind::refused, localized("Running, but not for this account. ") + pointingBelow(state.reason, state.command),
                    state.command};
        // Shares the refused kind, and so the "Check Again" button, with the refused account, but
        // carries no command.
        case WardkeepSetupState::Kind::refusingCopy:
            return {Kind::refused, localized("Running, but not for this copy. ") + state.reason};
        case WardkeepSetupState::Kind::cannotInstallHere:
            // Whatever this copy cannot do, the sentence says who can set the helper up and how.
            return {Kind::unavailable, localized("Not installed. ") + pointingBelow(state.reason, state.command),
                    state.command};
    }
    return {Kind::notInstalled, {}};
}

}  // namespace tandrel
