#pragma once

#include <QDialog>
#include <functional>
#include <optional>
#include <string>

#include "app/about/TandrelReleaseNotesFooter.h"

class QHBoxLayout;
class QVBoxLayout;
class QLabel;

namespace tandrel {

// The program's own release screen: a header row, the scrolling body (banner, highlights or note
// blocks, the manual-install card of 1.1.30, the service's error), a divider and the footer (the
// changelog link, the install progress or main action, the close button). Shown as a sheet over the
// main window; the presenter passes the service's state again whenever it changes. Main thread only.
class TandrelReleaseNotesView final : public QDialog {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> onInstall;
        std::function<void()> onClose;
        std::function<void()> onCustomizeShortcuts;  // empty: no "Make it yours"
        std::function<void()> onExploreCommandLine;  // empty: no "Explore Command Line"
    };

    TandrelReleaseNotesView(TandrelReleaseScreenContent content, Actions actions, QWidget* parent = nullptr);

    const TandrelReleaseScreenContent& content() const { return content_; }
    // The service's published install stage, progress and error.
    void setInstallState(SelfUpdateService::InstallState state, double downloadProgress,
                         const std::optional<std::string>& error);

    // For tests and screenshots: the error line (null when none) and the footer's action area.
    QLabel* errorLine() const { return errorLine_; }
    QWidget* footerActions() const { return footerActions_; }
    QVBoxLayout* scrollBodyLayout() const { return body_; }
    // Escape and the close button: the close action.
    void reject() override;


private:
    QWidget* header();
    void buildScrollBody();
    QWidget* banner();
    QWidget* manualInstallNotice();
    void addNoteBlocks(QVBoxLayout* layout);
    void rebuildFooterActions();

    TandrelReleaseScreenContent content_;
    Actions actions_;
    SelfUpdateService::InstallState installState_ = SelfUpdateService::InstallState::idle;
    double downloadProgress_ = 0;
    std::optional<std::string> error_;
    QVBoxLayout* body_ = nullptr;
    QLabel* errorLine_ = nullptr;
    QWidget* footerActions_ = nullptr;
    QHBoxLayout* footerActionsLayout_ = nullptr;
};

}  // namespace tandrel
