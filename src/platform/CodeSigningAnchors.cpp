/*
 * Loads root certificates through OpenSSL and keeps each one as a DER string, so PEM and DER input
 * end up in the same form. The folder loader picks files by extension and hands them to the file
 * loader, which gives up at the first bad one. The production loader turns such an error into an
 * empty set, so a failed load and an absent folder both end with nothing being anchored.
 */
#include "platform/CodeSigningAnchors.h"
#include "platform/ProgramLocation.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace tandrel {

namespace {

// i2d_X509 allocates the buffer itself because it is given a null pointer, so the result has to be
// released with OPENSSL_free. A failed encoding gives an empty string.
std::string derOf(X509* certificate) {
    unsigned char* buffer = nullptr;
    const int length = i2d_X509(certificate, &buffer);
    std::string der;
    if (length > 0) der.assign(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
    OPENSSL_free(buffer);
    return der;
}

}  // namespace

std::expected<CodeSigningAnchors, std::string> CodeSigningAnchors::fromFiles(const std::vector<std::filesystem::path>& files) {
    CodeSigningAnchors anchors;
    for (const auto& file : files) {
        std::ifstream stream(file, std::ios::binary);
        if (!stream) return std::unexpected("Cannot read the anchor certificate " + file.string() + ".");
        std::ostringstream buffer;
        buffer << stream.rdbuf();
        const std::string bytes = buffer.str();
        std::size_t found = 0;
        // The content decides the format, not the extension, so a .cer file may hold either.
        if (bytes.find("-----BEGIN CERTIFICATE-----") != std::string::npos) {
            BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
            // One PEM file may hold several certificates; the loop ends when no further one can be
            // read.
            while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
                anchors.certificates_.push_back(derOf(certificate));
                X509_free(certificate);
                ++found;
            }
            BIO_free(bio);
        } else {
            const unsigned char* cursor = reinterpret_cast<const unsigned char*>(bytes.data());
            if (X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(bytes.size()))) {
                anchors.certificates_.push_back(derOf(certificate));
                X509_free(certificate);
                ++found;
            }
        }
        if (found == 0) return std::unexpected("No certificate in the anchor file " + file.string() + ".");
    }
    return anchors;
}

std::expected<CodeSigningAnchors, std::string> CodeSigningAnchors::fromFolder(const std::filesystem::path& folder) {
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) return CodeSigningAnchors();
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string extension = entry.path().extension().string();
        if (entry.is_regular_file() && (extension == ".pem" || extension == ".cer" || extension == ".crt"))
            files.push_back(entry.path());
    }
    // Directory iteration has no set order. Sorting makes the anchor order, and which bad file is
    // reported first, repeatable.
    std::sort(files.begin(), files.end());
    return fromFiles(files);
}

CodeSigningAnchors CodeSigningAnchors::production() {
    const auto resources = ProgramLocation::current().resourcesFolder();
    if (!resources) return CodeSigningAnchors();
    auto anchors = fromFolder(*resources / "CodeSigning" / "AppleRoots");
    return anchors ? *anchors : CodeSigningAnchors();
}

}  // namespace tandrel
