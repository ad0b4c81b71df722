#pragma once

#include <QObject>
#include <functional>

#include "base/MainExecutor.h"

namespace tandrel {

// The main executor over Qt's event loop: posted tasks run in order on the thread that created
// the executor (the GUI thread), as queued events. Tasks posted after the loop has ended are
// dropped with the executor.
class QtMainExecutor final : public MainExecutor {
public:
    QtMainExecutor();
    ~QtMainExecutor() override;

    void post(std::function<void()> task) override;
    bool isMainThread() const override;

private:
    QObject* receiver_;
};

}  // namespace tandrel
