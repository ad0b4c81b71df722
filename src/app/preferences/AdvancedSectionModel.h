#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel {

class WardkeepClient;

// The state of one dependency row of the Advanced section (and of the setup page). Worked out
// again each time the section comes into view; nothing of it is stored.
// The helper alone also knows: installed but not running or broken (needsRepair), and not
// installable on this system or from this copy (unavailable); both with the reason as message.
struct DependencyStatus {
    // notRunning: the helper is installed but nothing starts it here; a repair cannot help, an
    // administrator runs `command`. refused: it runs but refuses this account (an administrator
    // adds it to the helper's group with `command`) or this copy (the installed one is started).
    enum class Kind { checking, installed, outdated, notInstalled, installing, failed, needsRepair, unavailable, notRunning, refused };
    Kind kind = Kind::checking;
    std::string message;  // failed, needsRepair, unavailable, notRunning, refused: shown as it is
    // notRunning, unavailable, refused: the commands an administrator types (one per line), to select or copy
    std::string command = {};

    static DependencyStatus failed(std::string message) { return {Kind::failed, std::move(message)}; }
    bool operator==(const DependencyStatus&) const = default;
};

// The App Store and its command-line tool exist only on macOS: on this system the mas row says so
// and offers nothing to install (brew's "install mas" could only fail).
DependencyStatus masStatusOnThisSystem();

// The rows' captions and button titles in the chosen language.
std::string brewStatusText(const DependencyStatus& brew);
std::string masStatusText(const DependencyStatus& mas, const DependencyStatus& brew);
std::string helperStatusText(const DependencyStatus& helper);
// "..." while checking or installing, "Installed", "Install" ("Update" for an outdated helper),
// "Retry", "Check Again" for a helper that is not running.
std::string dependencyButtonTitle(const DependencyStatus& status, bool isHelper);
// Disabled while checking, installed or installing.
bool dependencyButtonDisabled(const DependencyStatus& status);

// The export row.
struct ExportStatus {
    enum class Kind { idle, exporting, saved, failed };
    Kind kind = Kind::idle;
    std::string text;  // saved: the file's name; failed: the message
    bool operator==(const ExportStatus&) const = default;
};
std::string exportStatusText(const ExportStatus& status);
std::string exportButtonTitle(const ExportStatus& status);

// Installed when a file exists at one of the probe paths (nothing is run), else not installed.
DependencyStatus detectTool(const std::vector<std::filesystem::path>& probes);
std::optional<std::filesystem::path> firstExistingFile(const std::vector<std::filesystem::path>& probes);

// An export failure made fit to show: secrets redacted, then absolute paths under the user and
// system folders ("/Users", "/home", "/Volumes", "/private", "/var", "/tmp") replaced by
// "[redacted path]" where no letter or digit comes right before them.
std::string redactedExportFailure(std::string_view message);

// What the helper's button asked for: to install it (Install, Update) or to repair it (Repair…).
enum class HelperChange { install, repair };
// The failure of that change in the program's own words, with the reason the helper's client gave
// quoted after it and what to do: "Tandrel's helper could not be installed. Reason: “…” …".
std::string helperChangeFailure(HelperChange change, std::string_view reason);

// The message of a repair that registered the helper but got no answer from it.
inline constexpr std::string_view kHelperSilentAfterRepair =
    "The helper was registered but did not respond. Check that the system enabled Tandrel's helper service, then "
    "try again.";
// The helper version this build requires.
inline constexpr std::string_view kRequiredHelperVersion = "15";

// What the Advanced section and the setup page ask of the privileged helper. Every call blocks the
// calling thread (never the main thread) until the helper answers or the time-out passes.
class HelperMaintenance {
public:
    virtual ~HelperMaintenance() = default;
    virtual std::expected<void, std::string> verifyConnection(double timeout) = 0;
    virtual std::optional<std::string> queryHelperVersion(double timeout) = 0;
    // Installs or registers the helper again; on failure the reason, which the caller shows after
    // its own sentence.
    virtual std::optional<std::string> repairHelper() = 0;
    virtual bool registrationRequiresApproval() const = 0;
    // The status of a helper that did not answer: never installed (notInstalled), installed but
    // not running or broken (needsRepair), or not installable here (unavailable), each with the
    // reason to show.
    virtual DependencyStatus unreachableStatus() { return {DependencyStatus::Kind::notInstalled, {}}; }
};

// The helper maintenance of the program's one helper client.
class WardkeepHelperMaintenance final : public HelperMaintenance {
public:
    explicit WardkeepHelperMaintenance(WardkeepClient& client) : client_(client) {}
    std::expected<void, std::string> verifyConnection(double timeout) override;
    std::optional<std::string> queryHelperVersion(double timeout) override;
    std::optional<std::string> repairHelper() override;
    bool registrationRequiresApproval() const override;
    DependencyStatus unreachableStatus() override;

private:
    WardkeepClient& client_;
};

// The status the helper check gives: when it does not answer within 5 s, why (see
// HelperMaintenance::unreachableStatus); installed for the required version, outdated for any
// other answer (or none) to the version question.
DependencyStatus checkHelperStatus(HelperMaintenance& helper);

}  // namespace tandrel
