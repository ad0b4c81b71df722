#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tandrel::test {

// A throwaway certificate authority and a server certificate it signed, made with OpenSSL at test
// time (EC P-256, valid from an hour ago for a week) and written as PEM files into a folder.
struct TestCertificates {
    std::filesystem::path caFile;           // the authority's certificate: the client's CA file
    std::filesystem::path certificateFile;  // the server certificate
    std::filesystem::path privateKeyFile;   // the server's private key (mode 0600)

    // The server certificate names every host in hostNames, plus "localhost" and 127.0.0.1.
    // Throws std::runtime_error when OpenSSL fails or a host name is not a plain DNS name.
    static TestCertificates create(const std::filesystem::path& folder, const std::vector<std::string>& hostNames);
};

}  // namespace tandrel::test
