/*
 * Answers a purchase synchronously, before performPurchase returns, with the purchase echoed back,
 * an error set and downloads left unset, which stands for no response.
 */
#include "platform/AppStoreQueue.h"

namespace tandrel {

void UnavailableAppStoreQueue::performPurchase(const AppStorePurchase& purchase,
                                               std::function<void(AppStorePurchaseAnswer)> answer) {
    AppStorePurchaseAnswer unavailable;
    unavailable.purchase = purchase;
    unavailable.error = AppStoreError{kErrorDomain, 1, "The App Store's download queue is not available on this system.", {}};
    answer(std::move(unavailable));
}

}  // namespace tandrel
