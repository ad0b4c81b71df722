#pragma once

#include <filesystem>

namespace tandrel {

// Whether a bundle is signed for the App Store (its leaf certificate's subject is "Apple Mac OS
// Application Signing" or begins with "3rd Party Mac Developer Application"). Used to classify
// applications only; an answer here never makes anything trusted. The composition root gives
// discovery the one implementation (sources/AppStoreSigningClassifier, over the code signature
// with Apple's roots).
class AppStoreSignatureInspecting {
public:
    virtual ~AppStoreSignatureInspecting() = default;
    // False when the bundle is unsigned or anything cannot be read.
    virtual bool isAppStoreSignedBundle(const std::filesystem::path& bundle) const = 0;
};

}  // namespace tandrel
