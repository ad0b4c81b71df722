#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace tandrel {

// The root certificates a code signature's chain must end in to count as Apple-anchored
// ("anchor apple generic"). Production reads Apple's public root certificates shipped as
// resources; tests configure a throwaway root made at test time. Nothing is compiled in.
class CodeSigningAnchors {
public:
    CodeSigningAnchors() = default;  // no anchors: no signature is Apple-anchored

    // Every PEM or DER certificate in the files; an error names the first file that cannot be read.
    static std::expected<CodeSigningAnchors, std::string> fromFiles(const std::vector<std::filesystem::path>& files);
    // Every *.pem, *.cer and *.crt file in the folder; an absent folder gives no anchors.
    static std::expected<CodeSigningAnchors, std::string> fromFolder(const std::filesystem::path& folder);

    // The anchors shipped with the program: every certificate in the resources folder
    // "CodeSigning/AppleRoots". None when the folder holds none (then nothing is Apple-anchored).
    static CodeSigningAnchors production();

    // These anchors and those of `other`.
    void append(const CodeSigningAnchors& other) {
        certificates_.insert(certificates_.end(), other.certificates_.begin(), other.certificates_.end());
    }

    // The certificates, DER-encoded.
    const std::vector<std::string>& certificates() const { return certificates_; }
    bool empty() const { return certificates_.empty(); }

private:
    std::vector<std::string> certificates_;
};

}  // namespace tandrel
