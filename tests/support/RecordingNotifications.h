#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "settings/NotificationManager.h"

namespace tandrel::test {

// A notification service that keeps what it is asked to show, like the desktop's list of
// delivered notifications. Completions run at once on the calling thread.
class RecordingNotificationCenter final : public UserNotificationCenter {
public:
    NotificationAuthorizationStatus status = NotificationAuthorizationStatus::authorized;
    bool grantAuthorization = true;
    std::optional<std::string> addError;       // answer every add with this error
    bool callCompletionsTwice = false;         // a misbehaving service

    void requestAuthorization(std::function<void(bool, std::optional<std::string>)> completion) override;
    void getNotificationSettings(std::function<void(NotificationAuthorizationStatus)> completion) override;
    void removeDeliveredNotifications(const std::vector<std::string>& identifiers) override;
    void add(const NotificationRequest& request, std::function<void(std::optional<std::string>)> completion) override;

    std::vector<NotificationRequest> delivered() const;
    int authorizationRequests() const;
    int addCalls() const;

private:
    mutable std::mutex mutex_;
    std::vector<NotificationRequest> delivered_;
    int authorizationRequests_ = 0;
    int addCalls_ = 0;
};

// An icon badge that keeps every label it was given.
class RecordingDockTile final : public DockTile {
public:
    void setBadgeLabel(std::optional<std::string> label) override;
    void display() override;

    std::optional<std::string> label;
    std::vector<std::optional<std::string>> history;
    int displayCount = 0;
};

}  // namespace tandrel::test
