#include "ui/shell/DesktopNotificationCenter.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QVariantMap>

#include <optional>
#include <string>
#include <vector>

#include "support/Eventually.h"
#include "support/PrivateSessionBus.h"

namespace tandrel {
namespace {

// A notification service that holds every Notify's answer until the test gives it: a service
// that is slow to answer, as a busy desktop's can be.
class HeldNotificationService : public QDBusVirtualObject {
public:
    struct Asked {
        unsigned replaces = 0;
        QDBusMessage call;
    };
    std::vector<Asked> asked;
    std::vector<unsigned> closed;

    // Gives the held answer of the n-th Notify.
    void answer(QDBusConnection& bus, std::size_t n, unsigned id) { bus.send(asked.at(n).call.createReply(QVariant::fromValue(id))); }

    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        const QList<QVariant> arguments = message.arguments();
        if (message.member() == QLatin1String("Notify") && arguments.size() == 8) {
            asked.push_back({arguments[1].toUInt(), message});
            return true;  // answered later, by answer()
        }
        if (message.member() == QLatin1String("CloseNotification") && arguments.size() == 1) {
            closed.push_back(arguments[0].toUInt());
            connection.send(message.createReply());
            return true;
        }
        return false;
    }
};

bool eventuallyWithEvents(const std::function<bool()>& condition) {
    return test::eventually([&] {
        QCoreApplication::processEvents();
        return condition();
    });
}

NotificationRequest request(std::string title) {
    NotificationRequest made;
    made.identifier = "tandrel.updatesAvailable";
    made.title = std::move(title);
    made.body = "1 app(s) have updates available";
    return made;
}

// The center never waits for the service: each call returns at once and its completion runs when
// the service answers. A later request replaces the shown one; a removal closes it, also when the
// service's id comes only after the removal.
TEST(DesktopNotificationCenter, NeverWaitsForTheServiceAndKeepsOneNotificationShown) {
    test::PrivateSessionBus bus;
    if (!bus.failure().empty()) GTEST_SKIP() << bus.failure();
    QDBusConnection serviceSide = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "notifications-service");
    QDBusConnection programSide = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "notifications-program");
    ASSERT_TRUE(serviceSide.isConnected() && programSide.isConnected());
    HeldNotificationService service;
    {
        DesktopNotificationCenter center(programSide);

        std::optional<bool> granted;
        center.requestAuthorization([&](bool yes, std::optional<std::string>) { granted = yes; });
        ASSERT_TRUE(eventuallyWithEvents([&] { return granted.has_value(); }));
        EXPECT_FALSE(*granted) << "no service owns the name yet";

        ASSERT_TRUE(serviceSide.registerVirtualObject(DesktopNotificationCenter::path, &service));
        ASSERT_TRUE(serviceSide.registerService(DesktopNotificationCenter::service));
        granted.reset();
        center.requestAuthorization([&](bool yes, std::optional<std::string>) { granted = yes; });
        ASSERT_TRUE(eventuallyWithEvents([&] { return granted.has_value(); }));
        EXPECT_TRUE(*granted);

        std::optional<std::optional<std::string>> first;
        center.add(request("first"), [&](std::optional<std::string> error) { first = error; });
        ASSERT_TRUE(eventuallyWithEvents([&] { return service.asked.size() == 1; }));
        EXPECT_FALSE(first.has_value()) << "the completion came before the service answered";
        service.answer(serviceSide, 0, 7);
        ASSERT_TRUE(eventuallyWithEvents([&] { return first.has_value(); }));
        EXPECT_EQ(*first, std::nullopt);

        std::optional<std::optional<std::string>> second;
        center.add(request("second"), [&](std::optional<std::string> error) { second = error; });
        ASSERT_TRUE(eventuallyWithEvents([&] { return service.asked.size() == 2; }));
        EXPECT_EQ(service.asked[1].replaces, 7u);
        service.answer(serviceSide, 1, 7);
        ASSERT_TRUE(eventuallyWithEvents([&] { return second.has_value(); }));

        center.removeDeliveredNotifications({"tandrel.updatesAvailable"});
        ASSERT_TRUE(eventuallyWithEvents([&] { return service.closed.size() == 1; }));
        EXPECT_EQ(service.closed[0], 7u);

        // Removed while its id is still on the way: closed once the id comes.
        center.add(request("third"), [](std::optional<std::string>) {});
        ASSERT_TRUE(eventuallyWithEvents([&] { return service.asked.size() == 3; }));
        EXPECT_EQ(service.asked[2].replaces, 0u);
        center.removeDeliveredNotifications({"tandrel.updatesAvailable"});
        service.answer(serviceSide, 2, 9);
        ASSERT_TRUE(eventuallyWithEvents([&] { return service.closed.size() == 2; }));
        EXPECT_EQ(service.closed[1], 9u);

        // An answer still on its way when the center goes is taken by nobody.
        center.add(request("fourth"), [](std::optional<std::string>) { ADD_FAILURE() << "answered after the center went"; });
        ASSERT_TRUE(eventuallyWithEvents([&] { return service.asked.size() == 4; }));
    }
    service.answer(serviceSide, 3, 11);
    QCoreApplication::processEvents();
    QDBusConnection::disconnectFromBus("notifications-program");
    QDBusConnection::disconnectFromBus("notifications-service");
}

}  // namespace
}  // namespace tandrel
