#pragma once

#include <set>
#include <string>

namespace tandrel {

// The notarization service's answer for one piece of code, named by its hash (the code
// directory hash of a program, the table-of-contents checksum of a flat package; lower-case
// hexadecimal). There is no such service on Linux: production uses NoNotarizationService, which
// answers notNotarized for everything, so no package passes the install assessment and an
// installed application and its replacement always form a legacy pair (neither notarized).
class NotarizationOracle {
public:
    enum class Answer { notarized, notNotarized, revoked };
    virtual ~NotarizationOracle() = default;
    virtual Answer notarization(const std::string& hashHex) const = 0;
};

class NoNotarizationService final : public NotarizationOracle {
public:
    Answer notarization(const std::string&) const override { return Answer::notNotarized; }
};

// Answers from configured lists (a test configuration names the hashes it treats as notarized or
// revoked); every other hash is not notarized.
class ListedNotarizations final : public NotarizationOracle {
public:
    ListedNotarizations(std::set<std::string> notarized, std::set<std::string> revoked)
        : notarized_(std::move(notarized)), revoked_(std::move(revoked)) {}
    Answer notarization(const std::string& hashHex) const override {
        if (revoked_.contains(hashHex)) return Answer::revoked;
        return notarized_.contains(hashHex) ? Answer::notarized : Answer::notNotarized;
    }

private:
    std::set<std::string> notarized_;
    std::set<std::string> revoked_;
};

}  // namespace tandrel
