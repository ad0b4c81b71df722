#include "platform/AppStoreSignature.h"

#include <system_error>

namespace tandrel {

bool ReceiptPresenceAppStoreSignature::isAppStoreSignedBundle(const std::filesystem::path& bundle) const {
    std::error_code error;
    return std::filesystem::is_regular_file(bundle / "Contents/_MASReceipt/receipt", error);
}

}  // namespace tandrel
