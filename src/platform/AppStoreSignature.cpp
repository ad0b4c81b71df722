/*
 * Classifies a bundle in stages: its publisher chain must reach one of anchors_, then the leaf's
 * common name must fit, and only a bundle that passes both reaches checkValidity.
 */
#include "platform/AppStoreSignature.h"

#include "platform/CodeSigningStatus.h"
#include "platform/StaticCode.h"

namespace tandrel {

bool CodeSignatureAppStoreSignature::isAppStoreSignedBundle(const std::filesystem::path& bundle) const {
    auto code = StaticCode::createWithPath(bundle);
    if (!code) return false;
    auto chain = code->publisher(anchors_);
    if (!chain || !*chain || !(*chain)->anchored) return false;
    const CodeSigningCertificate* leaf = (*chain)->leaf();
    const auto name = leaf->subject.find("CN");
    if (name == leaf->subject.end()) return false;
    if (name->second != "Apple Mac OS Application Signing" && name->second.rfind("3rd Party Mac Developer Application", 0) != 0)
        return false;
    // Resources are left out of this check, so a changed resource file does not alter the
    // classification.
    const std::uint32_t flags = codeSigningFlag::kCheckAllArchitectures | codeSigningFlag::kDoNotValidateResources;
    return code->checkValidity(flags) == codeSigningStatus::kOk;
}

}  // namespace tandrel
