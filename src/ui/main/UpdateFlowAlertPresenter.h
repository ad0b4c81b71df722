#pragma once

#include <QObject>
#include <QPointer>
#include <optional>

#include "app/main/UpdateFlowAlerts.h"

class QDialog;
class QMessageBox;
class QWidget;

namespace tandrel {

// Shows the update-flow alerts on the main window, one at a time in the order A, B, C, D, as
// window-modal message boxes opened without a nested event loop; after one closes the next
// pending one opens. Also shows the refresh-details sheet. Main thread only.
class UpdateFlowAlertPresenter final : public QObject {
    Q_OBJECT
public:
    UpdateFlowAlertPresenter(UpdateFlowAlerts& alerts, QWidget& window, QObject* parent = nullptr);
    ~UpdateFlowAlertPresenter() override;

    // The alert box open now, or nullptr.
    QMessageBox* currentAlert() const;
    QDialog* detailsSheet() const;
    // Opens what is pending and not shown yet.
    void present();

private:
    void openAlert(UpdateFlowAlerts::Kind kind);
    void openDetails();

    UpdateFlowAlerts& alerts_;
    QWidget& window_;
    QPointer<QMessageBox> box_;
    QPointer<QDialog> details_;
    Signal<>::Subscription changes_;
};

}  // namespace tandrel
