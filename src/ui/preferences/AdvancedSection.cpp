/*
 * Shows the state of Homebrew, mas and the privileged helper, and exports diagnostic logs. An
 * operation changes a status member, render() copies the members into the widgets, and slow work
 * goes through inBackground(), whose result sets the member and renders again. Showing the section
 * starts a full detection, while returning to the application asks only the helper, and only after
 * a change that reported it needs approval. The members and widgets belong to the main thread;
 * jobs on the pool carry what they need instead of reading the section, and alive_ tells a late
 * result that the section is gone.
 */
#include "ui/preferences/AdvancedSection.h"
#include "ui/design/FocusRing.h"

#include "platform/Paths.h"

#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QAbstractTextDocumentLayout>
#include <cmath>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextOption>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/preferences/HelperStatusModel.h"
#include "base/Clock.h"
#include "base/MainExecutor.h"
#include "base/WorkerPool.h"
#include "process/ShellExecutor.h"
#include "settings/Localization.h"
#include "ui/design/CommandField.h"
#include "ui/design/SymbolIcon.h"
#include "ui/design/TDComponentTokens.h"
#include "ui/preferences/GlassControls.h"

namespace tandrel {

using Kind = DependencyStatus::Kind;

namespace {

QPushButton* smallButton() {
    auto* button = new QPushButton;
    button->setFont(TDComponentTokens::font(11));
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return button;
}

}  // namespace

std::optional<std::filesystem::path> chooseExportDestinationWithDialog(QWidget* parent) {
    // The dialog starts in the user's home folder, whatever folder the program was started from.
    const QString proposed = QString::fromStdString((Paths::homeFolder() / LogExportService::proposedFileName).string());
    const QString chosen = QFileDialog::getSaveFileName(parent, QString(), proposed, QStringLiteral("Plain text (*.txt)"));
    if (chosen.isEmpty()) return std::nullopt;
    return std::filesystem::path(chosen.toStdString());
}

AdvancedSection::AdvancedSection(AdvancedServices services, QWidget* parent)
    : QWidget(parent), services_(std::move(services)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(20);

    auto* dependencies = new TitledGlassPanel(localized("Dependencies"));
    brewButton_ = smallButton();
    connect(brewButton_, &QPushButton::clicked, this, [this] { requestHomebrewInstall(); });
    brewRow_ = new GlassRow(localized("Homebrew"), std::string(), true, brewButton_);
    masButton_ = smallButton();
    masRow_ = new GlassRow(localized("mas CLI"), std::string(), true, masButton_);
    auto* helperControls = new QWidget;
    auto* helperLayout = new QHBoxLayout(helperControls);
    helperLayout->setContentsMargins(0, 0, 0, 0);
    helperLayout->setSpacing(8);
    helperButton_ = smallButton();
    connect(helperButton_, &QPushButton::clicked, this, [this] { performHelperAction(); });
    helperMenu_ = new QToolButton;
    helperMenu_->setIcon(symbolIcon("ellipsis"));
    helperMenu_->setFixedSize(24, 24);
    helperMenu_->setAutoRaise(true);
    helperMenu_->setPopupMode(QToolButton::InstantPopup);
    helperMenu_->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; }"));
    ringFocusOf(helperMenu_);  // its borderless style sheet shows no focus
    helperMenu_->setAccessibleName(QString::fromStdString(localized("Privileged Helper troubleshooting")));
    auto* menu = new QMenu(helperMenu_);
    menu->addAction(QString::fromStdString(localized("Repair\u2026")), this, [this] { startHelperRepair(); });
    helperMenu_->setMenu(menu);
    helperLayout->addWidget(helperButton_);
    helperLayout->addWidget(helperMenu_);
    helperRow_ = new GlassRow(localized("Privileged Helper"), std::string(), false, helperControls);
    // What the helper's state says can be selected and copied (its reason names what to do).
    if (helperRow_->subtitleText()) helperRow_->subtitleText()->setSelectable(true);
    dependencies->addRow(brewRow_);
    dependencies->addRow(masRow_);
    dependencies->addRow(helperRow_);

    // What an administrator types to start (or set up) the helper where Tandrel cannot: the
    // commands, one per line, can be selected in their field or copied whole.
    helperCommandRow_ = new QWidget;
    auto* commandLayout = new QHBoxLayout(helperCommandRow_);
    commandLayout->setContentsMargins(16, 0, 16, 10);
    commandLayout->setSpacing(0);
    helperCommand_ = new CommandField(CommandField::CopyButton::below);
    helperCommand_->textField()->setObjectName(QStringLiteral("advanced.helperStartCommand"));
    helperCommand_->setAccessibleNames(QString::fromStdString(localized("Command that starts the helper")),
                                       QString::fromStdString(localized("Copy the command that starts the helper")));
    commandLayout->addWidget(helperCommand_, 1);
    helperCommandRow_->setVisible(false);
    dependencies->addRow(helperCommandRow_);
    layout->addWidget(dependencies);

    auto* data = new TitledGlassPanel(localized("Data"));
    exportButton_ = smallButton();
    connect(exportButton_, &QPushButton::clicked, this, [this] { exportDiagnosticLogs(); });
    // Without a caption function the row is not made and keyStoreRow_ stays null, which
    // refreshStatuses() tests before using it.
    if (services_.keyStoreCaption) {
        keyStoreRow_ = new GlassRow(localized("Cache key"), std::string(), true, nullptr);
        keyStoreRow_->setObjectName(QStringLiteral("advanced.keyStore"));
        data->addRow(keyStoreRow_);
    }
    exportRow_ = new GlassRow(localized("Export diagnostic logs"), std::string(), false, exportButton_);
    data->addRow(exportRow_);
    layout->addWidget(data);
    layout->addStretch(1);

    // The application coming to the front (after the user approved the helper elsewhere).
    activation_ = connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        // A hidden section needs no check here, because showEvent() detects everything again when
        // it is shown.
        if (state == Qt::ApplicationActive && isVisible()) recheckHelperOnActivation();
    });
    render();
}

// Expires the weak pointers held by pending jobs before any member is destroyed, so a result that
// arrives later is dropped instead of reaching a dead section.
AdvancedSection::~AdvancedSection() { alive_.reset(); }

void AdvancedSection::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    refreshStatuses();
}

// The work must not touch the section, which may be destroyed while it runs. The weak pointer is
// tested on the main thread, where the widget is destroyed too, so the section cannot vanish
// between the test and the call. Callers name T because it cannot be deduced from a lambda. The
// executor is captured by reference and has to outlive the submitted jobs.
template <class T>
void AdvancedSection::inBackground(std::function<T()> work, std::function<void(T)> then) {
    MainExecutor& main = services_.main;
    services_.pool.submit([work = std::move(work), then = std::move(then), &main,
                           alive = std::weak_ptr<int>(alive_)]() mutable {
        T result = work();
        main.post([then = std::move(then), result = std::move(result), alive]() mutable {
            if (!alive.expired()) then(std::move(result));
        });
    });
}

void AdvancedSection::refreshStatuses() {
    // Both tools go back to the default status without a render() here: recheckHelper() at the end
    // renders, and so draws these resets too.
    brew_ = {};
    mas_ = {};
    struct Detected {
        DependencyStatus brew, mas;
    };
    // One job detects both tools, so their results arrive together; the mas row's text and button
    // depend on brew_ as well, and would otherwise be drawn from half a result.
    inBackground<Detected>(
        [brewProbes = services_.brewProbes] {
            return Detected{detectTool(brewProbes), masStatusOnThisSystem()};
        },
        [this](Detected detected) {
            brew_ = detected.brew;
            mas_ = detected.mas;
            render();
        });
    // The caption goes straight into its row, since no status member holds it and render() leaves
    // that row alone.
    if (keyStoreRow_)
        inBackground<std::string>(services_.keyStoreCaption,
                                  [this](std::string caption) { keyStoreRow_->setSubtitle(caption); });
    recheckHelper();
}

// Clearing the flag first makes this a single check per reported need for approval; otherwise each
// return to the application would ask the helper again. It also gives the button back its ordinary
// title, which render() picks by this flag.
void AdvancedSection::recheckHelperOnActivation() {
    if (!helperNeedsApproval_) return;
    helperNeedsApproval_ = false;
    recheckHelper();
}

void AdvancedSection::recheckHelper() {
    helper_ = {};
    inBackground<DependencyStatus>(
        [model = HelperStatusModel(services_.helper, services_.clock)] { return model.check(); },
        [this](DependencyStatus status) {
            helper_ = std::move(status);
            render();
        });
    render();
}

// The failed status serves to put this instruction into the row. It stays until refreshStatuses()
// clears brew_, as happens when the section is shown again.
void AdvancedSection::requestHomebrewInstall() {
    if (services_.requestHomebrewInstallation) services_.requestHomebrewInstallation();
    brew_ = DependencyStatus::failed("Install from brew.sh, then return here. Tandrel did not run a command or request a "
                                     "password.");
    render();
}

// The order of the tests matters: a status of notRunning or refused only checks again, a pending
// approval leads to the settings, and what remains starts a change. A failed status leaves
// helperChange_ as it was: after a repair from the menu fails, the next press repairs again, and
// with no earlier press the initial value installs.
void AdvancedSection::performHelperAction() {
    // Repairing cannot start a helper that only is not running: check again once it was started.
    if (helper_.kind == Kind::notRunning || helper_.kind == Kind::refused) {
        recheckHelper();
        return;
    }
    if (helperNeedsApproval_) {
        if (services_.openLoginItemsSettings) services_.openLoginItemsSettings();
        return;
    }
    // Install and Update install; Repair… repairs; Retry does again what failed.
    if (helper_.kind == Kind::needsRepair) helperChange_ = HelperChange::repair;
    else if (helper_.kind != Kind::failed) helperChange_ = HelperChange::install;
    runHelperChange();
}

// Sets the change itself because the menu shows only for an installed helper, a state for which
// performHelperAction() would choose install.
void AdvancedSection::startHelperRepair() {
    helperChange_ = HelperChange::repair;
    runHelperChange();
}

// The installing status is drawn before the job is queued, which also hides the Repair menu, since
// render() shows it only for an installed helper.
void AdvancedSection::runHelperChange() {
    helper_ = {Kind::installing, {}};
    render();
    using Outcome = HelperStatusModel::RepairOutcome;
    inBackground<Outcome>([model = HelperStatusModel(services_.helper, services_.clock), change = helperChange_] {
            return model.repair(change);
        },
        [this](Outcome outcome) {
            // Every outcome sets this flag, so a change that needs no approval also clears one
            // left by an earlier attempt.
            helperNeedsApproval_ = outcome.needsApproval;
            helper_ = std::move(outcome.status);
            render();
        });
}

void AdvancedSection::exportDiagnosticLogs() {
    const auto destination = services_.chooseExportDestination ? services_.chooseExportDestination(window())
                                                               : std::nullopt;
    // Cancelling leaves export_ as it was, so the result of an earlier export stays on the row.
    if (!destination) return;
    export_ = {ExportStatus::Kind::exporting, {}};
    render();
    LogExportService::PreparedExport prepared = LogExportService::buildExport(services_.logSources);
    // This callback does not go through inBackground(), so it tests the token itself. On success
    // the row gets the file name without its folder, and an error text passes through
    // redactedExportFailure() before it is stored.
    LogExportService::exportLogs(std::move(prepared), *destination, services_.pool, services_.main,
                                 [this, alive = std::weak_ptr<int>(alive_), name = destination->filename().string()](
                                     std::expected<void, LogExportService::ExportError> result) {
                                     if (alive.expired()) return;
                                     if (result)
                                         export_ = {ExportStatus::Kind::saved, name};
                                     else
                                         export_ = {ExportStatus::Kind::failed, redactedExportFailure(result.error().description())};
                                     render();
                                 });
}

// Reads the status members and changes none of them, so it can be repeated freely; it has to
// follow each change of a status, or the rows keep showing the old one.
void AdvancedSection::render() {
    brewRow_->setSubtitle(brewStatusText(brew_));
    brewButton_->setText(QString::fromStdString(dependencyButtonTitle(brew_, false)));
    brewButton_->setEnabled(!dependencyButtonDisabled(brew_));

    masRow_->setSubtitle(masStatusText(mas_, brew_));
    masButton_->setText(QString::fromStdString(dependencyButtonTitle(mas_, false)));
    // Unless Homebrew is installed the button stays disabled, whatever mas_ says.
    masButton_->setEnabled(!dependencyButtonDisabled(mas_) && brew_.kind == Kind::installed);
    masButton_->setVisible(mas_.kind != Kind::unavailable);

    helperRow_->setSubtitle(helperStatusText(helper_));
    helperButton_->setText(QString::fromStdString(helperNeedsApproval_ ? localized("Open Autostart Settings")
                                                                       : dependencyButtonTitle(helper_, true)));
    helperButton_->setEnabled(!dependencyButtonDisabled(helper_));
    helperMenu_->setVisible(helper_.kind == Kind::installed);
    helperCommandRow_->setVisible(!helper_.command.empty());
    // The field is set only when the command differs, so renders caused by another row leave it
    // alone. The accessible names change with it: they speak of starting the helper when it is not
    // running, and of setting it up in other states.
    if (helperCommand_->command().toStdString() != helper_.command) {
        helperCommand_->setCommand(QString::fromStdString(helper_.command));
        const bool starts = helper_.kind == Kind::notRunning;
        helperCommand_->setAccessibleNames(
            QString::fromStdString(localized(starts ? "Command that starts the helper" : "Commands that set up the helper")),
            QString::fromStdString(
                localized(starts ? "Copy the command that starts the helper" : "Copy the commands that set up the helper")));
    }

    exportRow_->setSubtitle(exportStatusText(export_));
    exportButton_->setText(QString::fromStdString(exportButtonTitle(export_)));
    // Keeps a second export from being started with the button while one is running.
    exportButton_->setEnabled(export_.kind != ExportStatus::Kind::exporting);
}

}  // namespace tandrel
