/*
 * Decides from a bundle's code signature whether it was signed for the App Store. The chain reader
 * validates the signature, requires an anchored publisher chain and reduces each certificate to
 * one line of text. The classifier then compares only the first line, the leaf's, with the store's
 * signing names.
 */
#include "sources/AppStoreSigningClassifier.h"

#include "platform/CodeSigningStatus.h"
#include "platform/StaticCode.h"

namespace tandrel {

namespace {

std::string subjectSummary(const CodeSigningCertificate& certificate) {
    for (const char* field : {"CN", "O", "OU"}) {
        if (const auto found = certificate.subject.find(field); found != certificate.subject.end()) return found->second;
    }
    return {};
}

}  // namespace

bool isAppStoreSignedBundle(const std::filesystem::path& bundle, const SigningCertificateSummaryReading& signatures) {
    const auto chain = signatures.certificateSubjectSummaries(bundle);
    // An unreadable signature and an empty chain both count as not from the store; front() below
    // needs at least one entry.
    if (!chain || chain->empty()) return false;
    const std::string& leaf = chain->front();
    return leaf == "Apple Mac OS Application Signing" || leaf.starts_with("3rd Party Mac Developer Application");
}

std::optional<std::vector<std::string>> CodeSignatureCertificateSummaries::certificateSubjectSummaries(
    const std::filesystem::path& bundle) const {
    const auto code = StaticCode::createWithPath(bundle);
    if (!code) return std::nullopt;
    const std::uint32_t flags = codeSigningFlag::kCheckAllArchitectures | codeSigningFlag::kDoNotValidateResources;
    if (code->checkValidity(flags) != codeSigningStatus::kOk) return std::nullopt;
    const auto chain = code->publisher(anchors_);
    if (!chain || !*chain || !(*chain)->anchored) return std::nullopt;
    std::vector<std::string> summaries;
    // A certificate without CN, O or OU still adds an empty entry, so positions match the chain.
    for (const CodeSigningCertificate& certificate : (*chain)->certificates)
        summaries.push_back(subjectSummary(certificate));
    return summaries;
}

}  // namespace tandrel
