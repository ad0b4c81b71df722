#pragma once

#include <string>
#include <variant>

namespace tandrel {

// The scope of the adoption of an installed application into Homebrew (letting a cask take over
// the copy already installed). The adoption itself is run by the update engine and the Homebrew
// jobs; what they share is its error.
class HomebrewAdoptionService {
public:
    struct AdoptionError {
        enum class Kind { backupFailed, installationFailed, notEligible };
        Kind kind = Kind::notEligible;
        std::string message;  // backupFailed, installationFailed

        static AdoptionError backupFailed(std::string message) { return {Kind::backupFailed, std::move(message)}; }
        static AdoptionError installationFailed(std::string message) {
            return {Kind::installationFailed, std::move(message)};
        }
        static AdoptionError notEligible() { return {Kind::notEligible, {}}; }

        std::string description() const {
            switch (kind) {
                case Kind::backupFailed: return "Failed to backup existing app: " + message;
                case Kind::installationFailed: return "Homebrew installation failed: " + message;
                case Kind::notEligible: break;
            }
            return "This app is not eligible for Homebrew adoption";
        }
        bool operator==(const AdoptionError&) const = default;
    };
};

}  // namespace tandrel
