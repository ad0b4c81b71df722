#pragma once

#include <QWidget>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/preferences/AdvancedSectionModel.h"
#include "settings/LogExportService.h"

class QPushButton;
class QToolButton;

namespace tandrel {

class Clock;
class CommandField;
class GlassRow;
class MainExecutor;
class WorkerPool;

// What the Advanced section reaches outside itself.
struct AdvancedServices {
    MainExecutor& main;
    WorkerPool& pool;   // detections, the helper's calls and the export run here
    Clock& clock;       // the pause between the checks after a repair
    // Where Homebrew's executable is looked for (the composition fills it from the brew locator).
    std::vector<std::filesystem::path> brewProbes = {};
    std::function<void()> requestHomebrewInstallation = {};  // records the job that asks the user to install it
    HelperMaintenance* helper = nullptr;               // none: the helper counts as not installed
    // Where the desktop keeps what starts at login; opened where macOS opens its Login Items page.
    std::function<void()> openLoginItemsSettings = {};
    LogExportService::Sources logSources = {};
    // Whether the program starts at login now (the installed copy with its autostart entry); none: no.
    std::function<bool()> loginItemAllowed = {};
    // Asks where to save the export (proposing "tandrel-logs.txt"); none when cancelled.
    std::function<std::optional<std::filesystem::path>(QWidget* parent)> chooseExportDestination = {};
    // Blocks (run on the pool): which store holds the cache key and why a prompt may appear;
    // none: no key-store row.
    std::function<std::string()> keyStoreCaption = {};
};

// The desktop's save dialog for the diagnostic export: plain text, "tandrel-logs.txt" proposed.
std::optional<std::filesystem::path> chooseExportDestinationWithDialog(QWidget* parent);

// The Advanced section: the optional tools some sources need (Homebrew, the mas command line, the
// privileged helper), each with its state worked out again whenever the section is shown and a
// button to install, repair or retry it; and the export of a redacted diagnostic file. The states
// are the section's own and are never stored. Slow work runs on the worker pool and reports back
// on the main thread; a report that arrives after the section is gone is dropped.
class AdvancedSection final : public QWidget {
    Q_OBJECT
public:
    explicit AdvancedSection(AdvancedServices services, QWidget* parent = nullptr);
    ~AdvancedSection() override;

    const DependencyStatus& brewStatus() const { return brew_; }
    const DependencyStatus& masStatus() const { return mas_; }
    const DependencyStatus& helperStatus() const { return helper_; }
    bool helperNeedsApproval() const { return helperNeedsApproval_; }
    const ExportStatus& exportStatus() const { return export_; }

    GlassRow* brewRow() const { return brewRow_; }
    GlassRow* masRow() const { return masRow_; }
    GlassRow* helperRow() const { return helperRow_; }
    GlassRow* exportRow() const { return exportRow_; }
    GlassRow* keyStoreRow() const { return keyStoreRow_; }
    QPushButton* brewButton() const { return brewButton_; }
    QPushButton* masButton() const { return masButton_; }
    QPushButton* helperButton() const { return helperButton_; }
    QToolButton* helperMenu() const { return helperMenu_; }
    QPushButton* exportButton() const { return exportButton_; }
    // The command that starts a helper that is installed but not running, and its Copy button;
    // shown only then.
    CommandField* helperCommandField() const { return helperCommand_; }

    // The section's operations (the buttons call them).
    void refreshStatuses();
    void recheckHelperOnActivation();
    // Asks the helper for its state again.
    void recheckHelper();
    void requestHomebrewInstall();
    void performHelperAction();
    void startHelperRepair();
    void exportDiagnosticLogs();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void render();
    // Runs `work` on the pool and `then` with its result on the main thread, while the section lives.
    template <class T>
    void inBackground(std::function<T()> work, std::function<void(T)> then);
    void runHelperChange();

    AdvancedServices services_;
    DependencyStatus brew_;
    DependencyStatus mas_;
    DependencyStatus helper_;
    bool helperNeedsApproval_ = false;
    HelperChange helperChange_ = HelperChange::install;  // what the last press of the helper's button asked
    ExportStatus export_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);

    GlassRow* brewRow_ = nullptr;
    GlassRow* masRow_ = nullptr;
    GlassRow* helperRow_ = nullptr;
    GlassRow* exportRow_ = nullptr;
    GlassRow* keyStoreRow_ = nullptr;
    QPushButton* brewButton_ = nullptr;
    QPushButton* masButton_ = nullptr;
    QWidget* helperCommandRow_ = nullptr;
    CommandField* helperCommand_ = nullptr;
    QPushButton* helperButton_ = nullptr;
    QToolButton* helperMenu_ = nullptr;
    QPushButton* exportButton_ = nullptr;
    QMetaObject::Connection activation_;
};

}  // namespace tandrel
