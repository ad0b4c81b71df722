#include "model/PackageVerification.h"

#include "base/Text.h"

namespace tandrel {

const PackageVerificationProfile* PackageVerificationRegistry::profile(std::string_view identifier) const {
    const auto found = profilesByIdentifier.find(trimWhitespace(identifier));
    return found == profilesByIdentifier.end() ? nullptr : &found->second;
}

}  // namespace tandrel
