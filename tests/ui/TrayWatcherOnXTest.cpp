// The tray item is registered again when the desktop's StatusNotifier watcher comes back (a panel
// that restarts). Runs with a watcher of the test's own on a private session bus (ctest starts one
// with dbus-run-session under a virtual X server); elsewhere it skips with the reason.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QGuiApplication>
#include <QObject>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QTest>
#include <QThread>

#include <mutex>

#include "ui/shell/TrayStatusItemHost.h"

namespace tandrel {

// The desktop panel's side of the StatusNotifier protocol, as much of it as an item uses: items
// register with it, and it says a host shows them.
class FakeStatusNotifierWatcher final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ isHostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)

public:
    bool isHostRegistered() const { return true; }
    int protocolVersion() const { return 0; }
    QStringList items() const {
        std::lock_guard lock(mutex_);
        return registrations_;
    }
    qsizetype count() const {
        std::lock_guard lock(mutex_);
        return registrations_.size();
    }
    // The panel's restart forgets every item.
    void forget() {
        std::lock_guard lock(mutex_);
        registrations_.clear();
    }

public Q_SLOTS:
    void RegisterStatusNotifierItem(const QString& service, const QDBusMessage& message) {
        std::lock_guard lock(mutex_);
        registrations_ << (service.startsWith(QLatin1Char('/')) ? message.service() + service : service);
    }
    void RegisterStatusNotifierHost(const QString&) {}

private:
    mutable std::mutex mutex_;
    QStringList registrations_;  // every registration, in order
};

namespace {

constexpr auto kWatcher = "org.kde.StatusNotifierWatcher";

TEST(TrayWatcherOnX, TheItemIsRegisteredAgainWhenTheWatcherComesBack) {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) GTEST_SKIP() << "needs an X server (ctest gives it one)";
    if (!QDBusConnection::sessionBus().isConnected())
        GTEST_SKIP() << "no session bus (ctest starts a private one with dbus-run-session)";
    if (QDBusConnection::sessionBus().interface()->isServiceRegistered(QString::fromLatin1(kWatcher)))
        GTEST_SKIP() << "a real StatusNotifier watcher owns this session bus; the test needs a private one";
    // The watcher on a connection of its own, as the panel's process would hold it.
    QDBusConnection panel = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fakePanel"));
    ASSERT_TRUE(panel.isConnected());
    // It answers on a thread of its own: the program's calls to it block the main thread.
    QThread answering;
    answering.start();
    FakeStatusNotifierWatcher watcher;
    watcher.moveToThread(&answering);
    struct Stop {
        QThread& thread;
        ~Stop() {
            thread.quit();
            thread.wait();
        }
    } stop{answering};
    ASSERT_TRUE(panel.registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher,
                                     QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties));
    ASSERT_TRUE(panel.registerService(QString::fromLatin1(kWatcher)));
    const auto settle = [] { QTest::qWait(0); QApplication::processEvents(); };
    ASSERT_TRUE(QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 5000))
        << "Qt does not see the watcher as a tray";

    TrayStatusItemHost host;
    ASSERT_TRUE(host.usesTray());
    int changes = 0;
    host.trayItemChanged = [&] { ++changes; };
    auto item = host.createItem({{"Open Tandrel", "", [] {}}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return watcher.count() == 1; }, 5000))
        << "the item never registered: " << watcher.items().join(QLatin1Char(' ')).toStdString();
    settle();

    // The panel restarts: its watcher goes (with every registration it held) and comes back.
    ASSERT_TRUE(panel.unregisterService(QString::fromLatin1(kWatcher)));
    watcher.forget();
    ASSERT_TRUE(QTest::qWaitFor([&] { return changes >= 2; }, 5000)) << "the watcher's going was not seen";
    ASSERT_TRUE(panel.registerService(QString::fromLatin1(kWatcher)));
    EXPECT_TRUE(QTest::qWaitFor([&] { return watcher.count() > 0; }, 5000))
        << "the item was not registered with the watcher that came back";
    EXPECT_TRUE(host.showsTrayItem());
    item.reset();
    host.trayItemChanged = {};
    panel.unregisterService(QString::fromLatin1(kWatcher));
    QDBusConnection::disconnectFromBus(QStringLiteral("fakePanel"));
}

}  // namespace
}  // namespace tandrel

#include "TrayWatcherOnXTest.moc"
