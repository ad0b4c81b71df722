#pragma once

#include <filesystem>

namespace tandrel {

// Whether a bundle is signed for the App Store (its leaf certificate's subject is "Apple Mac OS
// Application Signing" or begins with "3rd Party Mac Developer Application"). Used to classify
// applications only; an answer here never makes anything trusted.
class AppStoreSignatureInspecting {
public:
    virtual ~AppStoreSignatureInspecting() = default;
    // False when the bundle is unsigned or anything cannot be read.
    virtual bool isAppStoreSignedBundle(const std::filesystem::path& bundle) const = 0;
};

// The stand-in until code signatures are read: a bundle counts as App Store-signed when it
// carries the store receipt Contents/_MASReceipt/receipt as a regular file (links followed).
// It reads no signature and must never serve as evidence of trust.
class ReceiptPresenceAppStoreSignature final : public AppStoreSignatureInspecting {
public:
    bool isAppStoreSignedBundle(const std::filesystem::path& bundle) const override;
};

}  // namespace tandrel
