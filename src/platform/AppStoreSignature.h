#pragma once

#include <filesystem>

#include "platform/CodeSigningAnchors.h"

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

// Reads the answer from the code signature: the executable's signature validates on every
// architecture, its CMS chain ends in a configured anchor, and the leaf certificate's common
// name is one of the two App Store signing names. A store receipt alone proves nothing.
class CodeSignatureAppStoreSignature final : public AppStoreSignatureInspecting {
public:
    explicit CodeSignatureAppStoreSignature(CodeSigningAnchors anchors) : anchors_(std::move(anchors)) {}
    bool isAppStoreSignedBundle(const std::filesystem::path& bundle) const override;

private:
    CodeSigningAnchors anchors_;
};

}  // namespace tandrel
