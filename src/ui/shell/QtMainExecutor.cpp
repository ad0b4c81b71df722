/*
 * Queues tasks as events to a plain QObject, whose thread is the one they run on and the one
 * isMainThread compares against.
 */
#include "ui/shell/QtMainExecutor.h"

#include <QMetaObject>
#include <QThread>

namespace tandrel {

QtMainExecutor::QtMainExecutor() : receiver_(new QObject) {}

QtMainExecutor::~QtMainExecutor() { delete receiver_; }

void QtMainExecutor::post(std::function<void()> task) {
    QMetaObject::invokeMethod(receiver_, std::move(task), Qt::QueuedConnection);
}

bool QtMainExecutor::isMainThread() const { return QThread::currentThread() == receiver_->thread(); }

}  // namespace tandrel
