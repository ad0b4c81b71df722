#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/AppStoreSignature.h"

namespace tandrel {

// What the App Store classification reads from a bundle's code signature: the subject summaries of
// its signing certificate chain, leaf first, as the signature states them (nothing is validated).
// None when the bundle is unsigned or its signature cannot be read. The code-identity layer
// answers it.
class SigningCertificateSummaryReading {
public:
    virtual ~SigningCertificateSummaryReading() = default;
    virtual std::optional<std::vector<std::string>> certificateSubjectSummaries(
        const std::filesystem::path& bundle) const = 0;
};

// Whether a bundle carries the App Store's signature: its leaf certificate's summary is "Apple Mac
// OS Application Signing" or begins with "3rd Party Mac Developer Application". A classification
// of where an application came from, never evidence of trust: the chain is not verified here.
bool isAppStoreSignedBundle(const std::filesystem::path& bundle, const SigningCertificateSummaryReading& signatures);

// The App Store signing check of discovery over the code-identity layer.
class AppStoreSigningClassifier final : public AppStoreSignatureInspecting {
public:
    explicit AppStoreSigningClassifier(std::shared_ptr<const SigningCertificateSummaryReading> signatures)
        : signatures_(std::move(signatures)) {}
    bool isAppStoreSignedBundle(const std::filesystem::path& bundle) const override {
        return signatures_ && tandrel::isAppStoreSignedBundle(bundle, *signatures_);
    }

private:
    std::shared_ptr<const SigningCertificateSummaryReading> signatures_;
};

}  // namespace tandrel
