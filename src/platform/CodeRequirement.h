#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/CmsSignatureVerifier.h"

namespace tandrel {

class PropertyList;

// What a requirement is evaluated against: the facts of one validated signature.
struct CodeRequirementContext {
    std::optional<std::string> identifier;
    std::string cdhash;                       // raw bytes (20)
    const CodeSigningChain* chain = nullptr;  // null for ad-hoc code
    const PropertyList* infoPlist = nullptr;  // the bundle's Info.plist, when there is one
    bool notarized = false;                   // the notarization oracle's answer
};

// A code requirement in the documented subset of the requirement language:
//
//   expression := term { "or" term }         term := factor { "and" factor }
//   factor     := "!" factor | "(" expression ")" | "always" | "never"
//               | "identifier" ["="] string
//               | "anchor" "apple" ["generic"] | "anchor" "=" hash
//               | "certificate" slot "=" hash
//               | "certificate" slot "[" ("subject." key | "field." oid) "]" [ "=" string | "exists" ]
//               | "cdhash" ["="] hash | "info" "[" key "]" ( "=" string | "exists" ) | "notarized"
//   slot       := "leaf" | "root" | "anchor" | integer        hash := H"hex"
//
// Strings are bare words ([A-Za-z0-9._-]) or double-quoted; /* comments */ are skipped.
// "anchor apple" and "anchor apple generic" both mean: the chain ends in a configured anchor.
// Text outside the subset, and bytecode with any other operation, fail with kRequirementInvalid:
// code is never judged by a requirement we cannot read in full.
class CodeRequirement {
public:
    static std::expected<CodeRequirement, std::int32_t> compile(std::string_view text);
    // A requirement blob (magic 0xFADE0C00) in the platform's bytecode.
    static std::expected<CodeRequirement, std::int32_t> fromBlob(std::string_view blob);
    // The designated requirement (type 3) of a requirement-set blob (magic 0xFADE0C01); none
    // when the set holds no designated requirement.
    static std::expected<std::optional<CodeRequirement>, std::int32_t> designatedFromSet(std::string_view setBlob);
    // A requirement-set blob holding this one as the designated requirement.
    static std::string requirementSetBlob(const std::optional<CodeRequirement>& designated);

    // The canonical text (what decompiling the bytecode prints).
    std::string text() const;
    // The bytecode blob.
    std::string blob() const;
    bool isSatisfiedBy(const CodeRequirementContext& context) const;

    struct Node;

private:
    std::shared_ptr<const Node> root_;
};

}  // namespace tandrel
