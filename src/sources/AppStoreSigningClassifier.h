#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/AppStoreSignature.h"
#include "platform/CodeSigningAnchors.h"

namespace tandrel {

// What the App Store classification reads from a bundle's code signature: the subject summaries of
// its signing certificate chain, leaf first. None when the bundle is unsigned or its signature
// cannot be read, or the reader does not vouch for the chain. The code-identity layer answers it.
class SigningCertificateSummaryReading {
public:
    virtual ~SigningCertificateSummaryReading() = default;
    virtual std::optional<std::vector<std::string>> certificateSubjectSummaries(
        const std::filesystem::path& bundle) const = 0;
};

// Whether a bundle carries the App Store's signature: its leaf certificate's summary is "Apple Mac
// OS Application Signing" or begins with "3rd Party Mac Developer Application". A classification
// of where an application came from, never evidence of trust.
bool isAppStoreSignedBundle(const std::filesystem::path& bundle, const SigningCertificateSummaryReading& signatures);

// The chain of a bundle's real code signature, read by the code-signature reader: answered only
// when the main executable's signature validates on every architecture and its certificate chain
// ends in one of the anchors (Apple's roots in production), so a self-made certificate with an
// App Store name counts for nothing. A summary is the certificate's common name, else its
// organisation, else its organisational unit.
class CodeSignatureCertificateSummaries final : public SigningCertificateSummaryReading {
public:
    explicit CodeSignatureCertificateSummaries(CodeSigningAnchors anchors) : anchors_(std::move(anchors)) {}
    std::optional<std::vector<std::string>> certificateSubjectSummaries(
        const std::filesystem::path& bundle) const override;

private:
    CodeSigningAnchors anchors_;
};

// The App Store signing check of discovery over the code-identity layer.
class AppStoreSigningClassifier final : public AppStoreSignatureInspecting {
public:
    explicit AppStoreSigningClassifier(std::shared_ptr<const SigningCertificateSummaryReading> signatures)
        : signatures_(std::move(signatures)) {}
    // Over the real code signature with these anchors.
    explicit AppStoreSigningClassifier(CodeSigningAnchors anchors)
        : AppStoreSigningClassifier(std::make_shared<CodeSignatureCertificateSummaries>(std::move(anchors))) {}
    bool isAppStoreSignedBundle(const std::filesystem::path& bundle) const override {
        return signatures_ && tandrel::isAppStoreSignedBundle(bundle, *signatures_);
    }

private:
    std::shared_ptr<const SigningCertificateSummaryReading> signatures_;
};

}  // namespace tandrel
