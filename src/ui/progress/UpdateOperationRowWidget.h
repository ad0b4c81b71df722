#pragma once

#include <QWidget>
#include <memory>

#include "base/Observable.h"

class QVBoxLayout;

namespace tandrel {

class ActiveUpdateOperation;
class UpdateProgressView;
class WorkspaceIconProviding;

// One operation in the "Updates" panel: icon, name, "<installed> → <new>", the status badge and
// Cancel; under it the progress, finishing, cancelled, user-action or failure block; then the last
// log line. It follows every change of its operation. Main thread only.
class UpdateOperationRowWidget final : public QWidget {
public:
    UpdateOperationRowWidget(std::shared_ptr<ActiveUpdateOperation> operation, UpdateProgressView& panel,
                             WorkspaceIconProviding& workspace, QWidget* parent = nullptr);
    ~UpdateOperationRowWidget() override;

    const std::shared_ptr<ActiveUpdateOperation>& operation() const { return operation_; }
    // Draws the operation's current content.
    void render();

private:
    std::shared_ptr<ActiveUpdateOperation> operation_;
    UpdateProgressView& panel_;
    WorkspaceIconProviding& workspace_;
    QVBoxLayout* layout_ = nullptr;
    SignalSubscription changes_;
};

}  // namespace tandrel
