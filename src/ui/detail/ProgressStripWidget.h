#pragma once

#include <QWidget>

#include "app/detail/MetadataUpdateProgress.h"
#include "model/AppWithUpdate.h"

namespace tandrel {

// The status strip of the current update operation in the detail pane's status row: progress bar
// and percentage, the queued or finished label (a failure opens its error details, a finished
// update its log) and the retry, dismiss and cancel buttons the operation's state offers.
class ProgressStripWidget final : public QWidget {
public:
    ProgressStripWidget(const DetailOperation& operation, const AppWithUpdate& app, MetadataUpdateProgress& model);

private:
    void showErrorDetails(QWidget* anchor, const ProgressStripContent& content);
    void showLog(QWidget* anchor);

    DetailOperation operation_;
    AppWithUpdate app_;
    MetadataUpdateProgress& model_;
};

}  // namespace tandrel
