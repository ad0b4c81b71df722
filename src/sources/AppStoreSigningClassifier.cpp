#include "sources/AppStoreSigningClassifier.h"

namespace tandrel {

bool isAppStoreSignedBundle(const std::filesystem::path& bundle, const SigningCertificateSummaryReading& signatures) {
    const auto chain = signatures.certificateSubjectSummaries(bundle);
    if (!chain || chain->empty()) return false;
    const std::string& leaf = chain->front();
    return leaf == "Apple Mac OS Application Signing" || leaf.starts_with("3rd Party Mac Developer Application");
}

}  // namespace tandrel
