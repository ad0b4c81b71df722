/*
 * Answers notification and badge calls from preset fields and records them for a test to read
 * back. The mutex guards the counters and the delivered list, and completions run after it is
 * released, so a completion may call back into the center without a deadlock. The public fields
 * are read outside the lock and should be set before other threads use the object.
 */
#include "support/RecordingNotifications.h"

#include <algorithm>

namespace tandrel::test {

void RecordingNotificationCenter::requestAuthorization(std::function<void(bool, std::optional<std::string>)> completion) {
    {
        std::lock_guard lock(mutex_);
        ++authorizationRequests_;
    }
    completion(grantAuthorization, std::nullopt);
    if (callCompletionsTwice) completion(grantAuthorization, std::nullopt);
}

void RecordingNotificationCenter::getNotificationSettings(
    std::function<void(NotificationAuthorizationStatus)> completion) {
    completion(status);
    if (callCompletionsTwice) completion(status);
}

void RecordingNotificationCenter::removeDeliveredNotifications(const std::vector<std::string>& identifiers) {
    std::lock_guard lock(mutex_);
    // Unknown identifiers are ignored, and several entries with one identifier all go.
    std::erase_if(delivered_, [&](const NotificationRequest& request) {
        return std::find(identifiers.begin(), identifiers.end(), request.identifier) != identifiers.end();
    });
}

void RecordingNotificationCenter::add(const NotificationRequest& request,
                                      std::function<void(std::optional<std::string>)> completion) {
    {
        std::lock_guard lock(mutex_);
        ++addCalls_;
        // A refused add is counted but not kept, so addCalls() can exceed the delivered count.
        if (!addError) delivered_.push_back(request);
    }
    completion(addError);
    if (callCompletionsTwice) completion(addError);
}

std::vector<NotificationRequest> RecordingNotificationCenter::delivered() const {
    std::lock_guard lock(mutex_);
    return delivered_;
}

int RecordingNotificationCenter::authorizationRequests() const {
    std::lock_guard lock(mutex_);
    return authorizationRequests_;
}

int RecordingNotificationCenter::addCalls() const {
    std::lock_guard lock(mutex_);
    return addCalls_;
}

void RecordingDockTile::setBadgeLabel(std::optional<std::string> newLabel) {
    // Copy first, then move: in the other order label would get a moved-from value.
    label = newLabel;
    history.push_back(std::move(newLabel));
}

void RecordingDockTile::display() { ++displayCount; }

}  // namespace tandrel::test
