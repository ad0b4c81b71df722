/*
 * Converts code requirements between text, a tree of nodes and big-endian bytecode, and evaluates
 * the tree against facts about signed code. Parser builds the tree from text and Decoder from
 * bytes; render and encode walk it back out, and evaluate answers it. Both readers refuse trees
 * that nest too deeply, since every walk over the tree is recursive. Malformed input of either
 * kind comes back as the same status, kRequirementInvalid.
 */
#include "platform/CodeRequirement.h"

#include <algorithm>
#include <cctype>

#include "base/Crypto.h"
#include "base/PropertyList.h"
#include "platform/ByteRange.h"
#include "platform/CodeSigningStatus.h"

namespace tandrel {

namespace {

// The first number opens the blob of a single requirement, the second a set that indexes
// requirements by type.
constexpr std::uint32_t kRequirementMagic = 0xFADE0C00;
constexpr std::uint32_t kRequirementSetMagic = 0xFADE0C01;
constexpr std::uint32_t kDesignatedType = 3;
// Shared by the parser's nesting, the height of parsed trees, the decoder and evaluate. Raising it
// for a reader alone would let in trees that evaluate then gives no answer for.
constexpr int kMaxDepth = 64;

// These numbers are written to and read from bytecode as they stand, so they must not be
// renumbered. opInfoKeyValue occurs only in input: Decoder turns it into opInfoKeyField, and no
// finished node carries it.
enum Op : std::uint32_t {
    opFalse = 0, opTrue = 1, opIdent = 2, opAppleAnchor = 3, opAnchorHash = 4, opInfoKeyValue = 5,
    opAnd = 6, opOr = 7, opCDHash = 8, opNot = 9, opInfoKeyField = 10, opCertField = 11,
    opCertGeneric = 14, opAppleGenericAnchor = 15, opNotarized = 21,
};
// In bytecode matchEqual is followed by a value and matchExists by nothing, so a wrong match word
// would shift everything read after it.
enum Match : std::uint32_t { matchExists = 0, matchEqual = 1 };

// Returning the bare unexpected lets one helper serve functions whose expected types hold
// different values.
std::unexpected<std::int32_t> invalid() { return std::unexpected(codeSigningStatus::kRequirementInvalid); }

}  // namespace

// The op decides which fields count: a negation uses only left, and/or use both children, and
// leaves use neither. Only the parser computes height; decoded nodes keep 1, because the decoder
// limits depth by its recursion. Finished nodes are handled through pointers to const, so subtrees
// can be shared.
struct CodeRequirement::Node {
    std::uint32_t op = opFalse;
    // 0 is the leaf certificate and -1 the root; other numbers go to the chain as they are.
    std::int32_t slot = 0;
    std::string key;    // identifier, cert field ("subject.OU"), OID text, info key
    std::string value;  // compared value or raw hash bytes
    std::uint32_t match = matchEqual;
    int height = 1;  // levels from this node down to its deepest leaf
    std::shared_ptr<const Node> left, right;
};

namespace {

using Node = CodeRequirement::Node;
using NodePtr = std::shared_ptr<const Node>;

NodePtr leafNode(std::uint32_t op) {
    auto node = std::make_shared<Node>();
    node->op = op;
    return node;
}

// Dots and hyphens count as word characters, which decides where the parser ends a word. The cast
// is needed because isalnum is undefined for negative char values.
bool isBareWord(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.' && c != '-') return false;
    return true;
}

std::string quoted(std::string_view text, bool allowBare) {
    // A dot forces quotes even though the parser would take the word bare: "ABC123" stays bare,
    // "com.example" is quoted.
    bool simple = allowBare && isBareWord(text) && text.find('.') == std::string_view::npos;
    if (simple) return std::string(text);
    std::string out = "\"";
    for (char c : text) {
        // Only these two characters need escaping; Parser::string undoes it by taking whatever
        // follows a backslash literally.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Dotted OID text <-> the DER content octets the bytecode stores.
std::optional<std::string> oidToDer(std::string_view dotted) {
    std::vector<std::uint64_t> arcs;
    std::uint64_t current = 0;
    // Records whether the current arc has a digit yet, so that "1..2", ".1" and "1." are refused
    // instead of yielding a zero arc.
    bool digit = false;
    for (char c : dotted) {
        if (c == '.') {
            if (!digit) return std::nullopt;
            arcs.push_back(current);
            current = 0;
            digit = false;
        } else if (c >= '0' && c <= '9') {
            // Tested before multiplying: at or below this bound, current * 10 + 9 still fits in 64
            // bits.
            if (current > (UINT64_MAX - 9) / 10) return std::nullopt;
            current = current * 10 + static_cast<std::uint64_t>(c - '0');
            digit = true;
        } else {
            return std::nullopt;
        }
    }
    if (!digit) return std::nullopt;
    arcs.push_back(current);
    // The first two arcs are stored as one number, 40 * first + second. That can be undone only if
    // the second stays below 40 when the first is 0 or 1.
    if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40)) return std::nullopt;
    std::string der;
    // Writes base 128, highest group first, with the high bit set on every byte but the last. 840
    // is 6 * 128 + 72 and becomes 86 48, so "1.2.840" gives 2A 86 48.
    auto put = [&](std::uint64_t value) {
        std::string bytes(1, static_cast<char>(value & 0x7F));
        while ((value >>= 7) != 0) bytes.insert(bytes.begin(), static_cast<char>(0x80 | (value & 0x7F)));
        der += bytes;
    };
    put(arcs[0] * 40 + arcs[1]);
    for (std::size_t i = 2; i < arcs.size(); ++i) put(arcs[i]);
    return der;
}

std::optional<std::string> oidFromDer(std::string_view der) {
    // A set high bit on the last byte would leave a number unfinished. Refusing that and empty
    // input guarantees that values has a first element below.
    if (der.empty() || (static_cast<std::uint8_t>(der.back()) & 0x80) != 0) return std::nullopt;
    std::vector<std::uint64_t> values;
    std::uint64_t current = 0;
    for (char c : der) {
        const auto byte = static_cast<std::uint8_t>(c);
        // The shift by 7 would push set bits out of the top, so larger values are refused first.
        if (current > (UINT64_MAX >> 7)) return std::nullopt;
        current = (current << 7) | (byte & 0x7F);
        if ((byte & 0x80) == 0) {
            values.push_back(current);
            current = 0;
        }
    }
    // Splits the combined first number: 42 gives 1.2, and everything from 80 up belongs to first
    // arc 2, so 120 gives 2.40.
    const std::uint64_t first = values[0] < 80 ? values[0] / 40 : 2;
    std::string text = std::to_string(first) + "." + std::to_string(values[0] - first * 40);
    for (std::size_t i = 1; i < values.size(); ++i) text += "." + std::to_string(values[i]);
    return text;
}

// ---- text ----

class Parser {
public:
    // Recursive descent with one method per precedence level: expression handles "or", term "and",
    // factor the rest. The parser holds a view, so the text must outlive it. Failure ends the
    // whole parse, so the position is not wound back.
    explicit Parser(std::string_view text) : text_(text) {}

    std::expected<NodePtr, std::int32_t> parseAll() {
        auto node = expression(0);
        if (!node) return node;
        skipSpace();
        // Text left after a complete expression is an error, so "always always" is refused rather
        // than cut short.
        if (position_ != text_.size()) return invalid();
        return node;
    }

private:
    void skipSpace() {
        while (position_ < text_.size()) {
            if (std::isspace(static_cast<unsigned char>(text_[position_]))) {
                ++position_;
            } else if (text_.substr(position_, 2) == "/*") {
                const std::size_t end = text_.find("*/", position_ + 2);
                // A comment that is never closed runs to the end of the text.
                position_ = end == std::string_view::npos ? text_.size() : end + 2;
            } else {
                break;
            }
        }
    }
    bool symbol(char c) {
        skipSpace();
        if (position_ < text_.size() && text_[position_] == c) {
            ++position_;
            return true;
        }
        return false;
    }
    // Skips leading space for good but leaves the word itself unread, so several keywords can be
    // tried in turn at the same place.
    std::string_view peekWord() {
        skipSpace();
        std::size_t end = position_;
        while (end < text_.size() && isBareWord(text_.substr(end, 1))) ++end;
        return text_.substr(position_, end - position_);
    }
    bool keyword(std::string_view word) {
        // Compares the whole word: neither "orange" nor "or-x" is taken for "or".
        if (peekWord() != word) return false;
        position_ += word.size();
        return true;
    }
    // Reads a quoted string or a bare word. A quoted string may be empty; a missing closing quote
    // or an absent word gives none.
    std::optional<std::string> string() {
        skipSpace();
        if (position_ < text_.size() && text_[position_] == '"') {
            std::string out;
            for (std::size_t i = position_ + 1; i < text_.size(); ++i) {
                if (text_[i] == '\\' && i + 1 < text_.size()) {
                    out += text_[++i];
                } else if (text_[i] == '"') {
                    position_ = i + 1;
                    return out;
                } else {
                    out += text_[i];
                }
            }
            return std::nullopt;
        }
        const std::string_view word = peekWord();
        if (word.empty()) return std::nullopt;
        position_ += word.size();
        return std::string(word);
    }
    std::optional<std::string> hash() {
        skipSpace();
        if (text_.substr(position_, 2) != "H\"") return std::nullopt;
        const std::size_t end = text_.find('"', position_ + 2);
        if (end == std::string_view::npos) return std::nullopt;
        const std::string_view hex = text_.substr(position_ + 2, end - position_ - 2);
        // Two digits make one byte, so the count must be even, and at most 64 bytes are accepted.
        if (hex.empty() || hex.size() % 2 != 0 || hex.size() > 128) return std::nullopt;
        std::string bytes;
        for (std::size_t i = 0; i < hex.size(); i += 2) {
            const auto nibble = [](char c) -> int {
                if (c >= '0' && c <= '9') return c - '0';
                if (c >= 'a' && c <= 'f') return c - 'a' + 10;
                if (c >= 'A' && c <= 'F') return c - 'A' + 10;
                return -1;
            };
            const int high = nibble(hex[i]), low = nibble(hex[i + 1]);
            if (high < 0 || low < 0) return std::nullopt;
            // For example "a5" becomes 10 * 16 + 5 = 165.
            bytes += static_cast<char>(high * 16 + low);
        }
        position_ = end + 1;
        return bytes;
    }
    std::optional<std::int32_t> slot() {
        if (keyword("leaf")) return 0;
        if (keyword("root") || keyword("anchor")) return -1;
        skipSpace();
        // The sign has to be taken first, because peekWord counts a hyphen as part of the word and
        // "-2" would then fail the digit test.
        bool negative = symbol('-');
        const std::string_view word = peekWord();
        // Three digits at most, so the stoi below can neither throw nor overflow.
        if (word.empty() || word.size() > 3 || word.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
        position_ += word.size();
        const int value = std::stoi(std::string(word));
        return negative ? -value : value;
    }
    // An and/or chain deepens the tree by one level per operand, so the height is counted here,
    // not by the recursion: a requirement deeper than the limit is refused as it is read.
    std::expected<NodePtr, std::int32_t> binary(std::uint32_t op, NodePtr left, NodePtr right) {
        auto node = std::make_shared<Node>();
        node->op = op;
        // right is null for a negation. A chain of 64 plain operands reaches height 64 and passes;
        // the 65th operand is refused.
        node->height = 1 + std::max(left->height, right ? right->height : 0);
        if (node->height > kMaxDepth) return invalid();
        node->left = std::move(left);
        node->right = std::move(right);
        return node;
    }
    std::expected<NodePtr, std::int32_t> expression(int depth) {
        auto left = term(depth);
        if (!left) return left;
        // Groups to the left: "a or b or c" becomes (a or b) or c. Since term consumes every "and"
        // first, "and" binds tighter.
        while (keyword("or")) {
            auto right = term(depth);
            if (!right) return right;
            left = binary(opOr, *left, *right);
            if (!left) return left;
        }
        return left;
    }
    std::expected<NodePtr, std::int32_t> term(int depth) {
        auto left = factor(depth);
        if (!left) return left;
        while (keyword("and")) {
            auto right = factor(depth);
            if (!right) return right;
            left = binary(opAnd, *left, *right);
            if (!left) return left;
        }
        return left;
    }
    std::expected<NodePtr, std::int32_t> factor(int depth) {
        // Parentheses add no node, so height cannot see them. This count stops a long run of "("
        // or "!" before the recursion grows too deep.
        if (depth > kMaxDepth) return invalid();
        if (symbol('!')) {
            auto inner = factor(depth + 1);
            if (!inner) return inner;
            return binary(opNot, *inner, nullptr);
        }
        if (symbol('(')) {
            auto inner = expression(depth + 1);
            if (!inner || !symbol(')')) return invalid();
            return inner;
        }
        if (keyword("always") || keyword("true")) return leafNode(opTrue);
        if (keyword("never") || keyword("false")) return leafNode(opFalse);
        if (keyword("notarized")) return leafNode(opNotarized);
        auto node = std::make_shared<Node>();
        if (keyword("identifier")) {
            // The equals sign is optional, so the result is deliberately not looked at.
            symbol('=');
            auto value = string();
            if (!value) return invalid();
            node->op = opIdent;
            node->value = *value;
            return node;
        }
        if (keyword("cdhash")) {
            symbol('=');
            auto value = hash();
            if (!value) return invalid();
            node->op = opCDHash;
            node->value = *value;
            return node;
        }
        if (keyword("anchor")) {
            if (keyword("apple")) {
                node->op = keyword("generic") ? opAppleGenericAnchor : opAppleAnchor;
                return node;
            }
            // "anchor = H..." is a short form for the hash of the root certificate, and render
            // writes it back as "certificate root = H...".
            if (!symbol('=')) return invalid();
            auto value = hash();
            if (!value) return invalid();
            node->op = opAnchorHash;
            node->slot = -1;
            node->value = *value;
            return node;
        }
        if (keyword("info")) {
            if (!symbol('[')) return invalid();
            auto key = string();
            if (!key || !symbol(']')) return invalid();
            node->op = opInfoKeyField;
            node->key = *key;
            // An info key must say "exists" or give a value, whereas a bare certificate subject
            // field means "exists".
            return matchClause(node, false);
        }
        if (keyword("certificate") || keyword("cert")) {
            auto number = slot();
            if (!number) return invalid();
            node->slot = *number;
            if (symbol('=')) {
                auto value = hash();
                if (!value) return invalid();
                node->op = opAnchorHash;
                node->value = *value;
                return node;
            }
            if (!symbol('[')) return invalid();
            auto field = string();
            if (!field || !symbol(']')) return invalid();
            // Something must follow the eight characters of "subject.", because evaluate cuts them
            // off to get the field's name.
            if (field->rfind("subject.", 0) == 0 && field->size() > 8) {
                node->op = opCertField;
                node->key = *field;
                return matchClause(node, true);
            }
            // The conversion serves only as a check here, so that a malformed OID is refused while
            // reading; the node keeps the dotted text.
            if (field->rfind("field.", 0) == 0 && oidToDer(field->substr(6))) {
                node->op = opCertGeneric;
                node->key = field->substr(6);
                node->match = matchExists;
                // "exists" may be left out, as it is the only test offered for this kind of field.
                keyword("exists");
                return node;
            }
            return invalid();
        }
        return invalid();
    }
    // Fills in the node the caller is still building and hands it back as const.
    std::expected<NodePtr, std::int32_t> matchClause(const std::shared_ptr<Node>& node, bool existsByDefault) {
        if (symbol('=')) {
            auto value = string();
            if (!value) return invalid();
            node->match = matchEqual;
            node->value = *value;
            return node;
        }
        if (keyword("exists") || existsByDefault) {
            node->match = matchExists;
            return node;
        }
        return invalid();
    }

    std::string_view text_;
    std::size_t position_ = 0;
};

std::string slotText(std::int32_t slot) {
    if (slot == 0) return "leaf";
    if (slot == -1) return "root";
    return std::to_string(slot);
}

std::string hashText(const std::string& bytes) {
    return "H\"" + toHex(bytes) + "\"";
}

// parent is the operator around this node and only decides about parentheses.
std::string render(const Node& node, std::uint32_t parent) {
    switch (node.op) {
        case opFalse: return "never";
        case opTrue: return "always";
        case opIdent: return "identifier " + quoted(node.value, false);
        case opAppleAnchor: return "anchor apple";
        case opAppleGenericAnchor: return "anchor apple generic";
        case opNotarized: return "notarized";
        case opCDHash: return "cdhash " + hashText(node.value);
        case opAnchorHash: return "certificate " + slotText(node.slot) + " = " + hashText(node.value);
        case opInfoKeyField:
            return "info[" + quoted(node.key, true) + "]" + (node.match == matchExists ? " exists" : " = " + quoted(node.value, true));
        case opCertField:
            return "certificate " + slotText(node.slot) + "[" + node.key + "]" +
                   (node.match == matchExists ? " exists" : " = " + quoted(node.value, true));
        case opCertGeneric: return "certificate " + slotText(node.slot) + "[field." + node.key + "] exists";
        case opNot: return "!" + render(*node.left, opNot);
        case opAnd:
        case opOr: {
            const std::string joined =
                render(*node.left, node.op) + (node.op == opAnd ? " and " : " or ") + render(*node.right, node.op);
            // "(a or b) and c" needs its parentheses, "a and b or c" does not. A right-nested
            // chain of one operator is written flat, so reading it back gives a left-nested tree
            // with the same meaning but different bytecode.
            return (parent == opNot || (parent == opAnd && node.op == opOr)) ? "(" + joined + ")" : joined;
        }
    }
    return "never";
}

// ---- bytecode ----

void putU32(std::string& out, std::uint32_t value) {
    // Highest byte first: 1 is written as 00 00 00 01.
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}
void putData(std::string& out, std::string_view data) {
    putU32(out, static_cast<std::uint32_t>(data.size()));
    out += data;
    // The length written above leaves out this padding. Five bytes get three NULs; the outer
    // remainder turns a padding of 4 into 0 for sizes already divisible by four.
    out.append((4 - data.size() % 4) % 4, '\0');
}

// Writes the op first and then its operands, without end marks. Decoder::node has to read the same
// fields in the same order.
void encode(const Node& node, std::string& out) {
    putU32(out, node.op);
    switch (node.op) {
        case opIdent:
        case opCDHash: putData(out, node.value); break;
        case opAnchorHash:
            putU32(out, static_cast<std::uint32_t>(node.slot));
            putData(out, node.value);
            break;
        case opInfoKeyField:
            putData(out, node.key);
            putU32(out, node.match);
            if (node.match == matchEqual) putData(out, node.value);
            break;
        case opCertField:
            putU32(out, static_cast<std::uint32_t>(node.slot));
            putData(out, node.key);
            putU32(out, node.match);
            if (node.match == matchEqual) putData(out, node.value);
            break;
        case opCertGeneric:
            putU32(out, static_cast<std::uint32_t>(node.slot));
            putData(out, *oidToDer(node.key));
            putU32(out, matchExists);
            break;
        case opNot: encode(*node.left, out); break;
        case opAnd:
        case opOr:
            encode(*node.left, out);
            encode(*node.right, out);
            break;
        // The remaining ops have no operands, so their number is the whole encoding.
        default: break;
    }
}

class Decoder {
public:
    explicit Decoder(ByteRange bytes) : bytes_(bytes) {}
    std::expected<NodePtr, std::int32_t> node(int depth) {
        // evaluate counts from 0 against the same limit, so a tree accepted here is not too deep
        // for it.
        if (depth > kMaxDepth) return invalid();
        const auto op = u32();
        if (!op) return invalid();
        auto node = std::make_shared<Node>();
        node->op = *op;
        switch (*op) {
            case opFalse:
            case opTrue:
            case opAppleAnchor:
            case opAppleGenericAnchor:
            case opNotarized: return node;
            case opIdent:
            case opCDHash: {
                auto value = data();
                if (!value) return invalid();
                node->value = *value;
                return node;
            }
            case opAnchorHash: {
                const auto slot = u32();
                auto value = data();
                if (!slot || !value) return invalid();
                node->slot = static_cast<std::int32_t>(*slot);
                node->value = *value;
                return node;
            }
            case opInfoKeyValue:
            case opInfoKeyField: {
                auto key = data();
                if (!key) return invalid();
                node->key = *key;
                node->op = opInfoKeyField;
                // The older form stores no match word because equality is implied. Encoding such a
                // node again writes the word, so the blob grows by four bytes.
                const auto match = *op == opInfoKeyValue ? std::optional<std::uint32_t>(matchEqual) : u32();
                return withMatch(node, match);
            }
            case opCertField: {
                const auto slot = u32();
                auto key = data();
                // The prefix check also guarantees the eight characters that evaluate skips with
                // substr, which would throw on a shorter key.
                if (!slot || !key || key->rfind("subject.", 0) != 0) return invalid();
                node->slot = static_cast<std::int32_t>(*slot);
                node->key = *key;
                return withMatch(node, u32());
            }
            case opCertGeneric: {
                const auto slot = u32();
                auto oid = data();
                const auto match = u32();
                // "exists" is the only match read for this op, in step with what the parser
                // builds.
                if (!slot || !oid || !match || *match != matchExists) return invalid();
                auto text = oidFromDer(*oid);
                if (!text) return invalid();
                node->slot = static_cast<std::int32_t>(*slot);
                node->key = *text;
                node->match = matchExists;
                return node;
            }
            case opNot: {
                auto inner = this->node(depth + 1);
                if (!inner) return inner;
                node->left = *inner;
                return node;
            }
            case opAnd:
            case opOr: {
                auto left = this->node(depth + 1);
                if (!left) return left;
                auto right = this->node(depth + 1);
                if (!right) return right;
                node->left = *left;
                node->right = *right;
                return node;
            }
            default: return invalid();
        }
    }
    bool atEnd() const { return position_ == bytes_.size(); }

private:
    std::expected<NodePtr, std::int32_t> withMatch(const std::shared_ptr<Node>& node, std::optional<std::uint32_t> match) {
        if (!match || (*match != matchExists && *match != matchEqual)) return invalid();
        node->match = *match;
        if (*match == matchEqual) {
            auto value = data();
            if (!value) return invalid();
            node->value = *value;
        }
        return node;
    }
    std::optional<std::uint32_t> u32() {
        const auto value = bytes_.u32be(position_);
        // Moves on only after a successful read.
        if (value) position_ += 4;
        return value;
    }
    std::optional<std::string> data() {
        const auto length = u32();
        if (!length || !bytes_.contains(position_, *length)) return std::nullopt;
        std::string value(bytes_.bytes().substr(position_, *length));
        // Rounded up in 64 bits, so a length close to the 32-bit maximum cannot wrap to a small
        // one. A length of 5 moves the position by 8.
        const std::uint64_t padded = (std::uint64_t{*length} + 3) / 4 * 4;
        if (!bytes_.contains(position_, padded)) return std::nullopt;
        position_ += padded;
        return value;
    }

    ByteRange bytes_;
    std::uint64_t position_ = 0;
};

// The answer, or none when the tree is deeper than the limit. Reading refuses such trees, and
// none is never turned into a yes: not even under a negation.
std::optional<bool> evaluate(const Node& node, const CodeRequirementContext& context, int depth) {
    if (depth > kMaxDepth) return std::nullopt;
    // A missing chain, identifier or property list makes a test answer false, not none, so a
    // negation around that test answers true.
    const CodeSigningChain* chain = context.chain;
    switch (node.op) {
        case opTrue: return true;
        case opFalse: return false;
        case opIdent: return context.identifier && *context.identifier == node.value;
        case opAppleAnchor:
        case opAppleGenericAnchor: return chain != nullptr && chain->anchored;
        case opNotarized: return context.notarized;
        case opCDHash:
            // Compares only as many bytes as the requirement gives, so a 20-byte value matches a
            // 32-byte hash that begins with it. An empty value would match everything and is
            // therefore ruled out first.
            return !node.value.empty() && context.cdhash.size() >= node.value.size() &&
                   context.cdhash.compare(0, node.value.size(), node.value) == 0;
        case opAnchorHash: {
            const CodeSigningCertificate* certificate = chain ? chain->at(node.slot) : nullptr;
            return certificate != nullptr && certificate->sha1 == node.value;
        }
        case opCertField: {
            const CodeSigningCertificate* certificate = chain ? chain->at(node.slot) : nullptr;
            if (certificate == nullptr) return false;
            const auto found = certificate->subject.find(node.key.substr(8));
            if (found == certificate->subject.end()) return false;
            return node.match == matchExists || found->second == node.value;
        }
        case opCertGeneric: {
            const CodeSigningCertificate* certificate = chain ? chain->at(node.slot) : nullptr;
            return certificate != nullptr && certificate->extensionOids.count(node.key) != 0;
        }
        case opInfoKeyField: {
            const std::string* value = context.infoPlist ? context.infoPlist->stringAt(node.key) : nullptr;
            // Existence asks find, so the entry need not be a string; equality needs the string
            // that stringAt gives.
            if (node.match == matchExists) return context.infoPlist && context.infoPlist->find(node.key) != nullptr;
            return value != nullptr && *value == node.value;
        }
        case opNot: {
            const auto inner = evaluate(*node.left, context, depth + 1);
            if (!inner) return std::nullopt;
            return !*inner;
        }
        case opAnd:
        case opOr: {
            const auto left = evaluate(*node.left, context, depth + 1);
            if (!left) return std::nullopt;
            // "or" is settled by a true left side and "and" by a false one, and the right side is
            // then not evaluated. Otherwise the right side's answer is the result.
            if (*left == (node.op == opOr)) return *left;
            return evaluate(*node.right, context, depth + 1);
        }
        default: return false;
    }
}

}  // namespace

std::expected<CodeRequirement, std::int32_t> CodeRequirement::compile(std::string_view text) {
    // Caps the work and memory that a text can demand before parsing begins.
    if (text.size() > 64 * 1024) return invalid();
    Parser parser(text);
    auto root = parser.parseAll();
    if (!root) return std::unexpected(root.error());
    CodeRequirement requirement;
    requirement.root_ = *root;
    return requirement;
}

std::expected<CodeRequirement, std::int32_t> CodeRequirement::fromBlob(std::string_view blob) {
    const ByteRange range(blob);
    const auto magic = range.u32be(0), length = range.u32be(4), kind = range.u32be(8);
    // The length covers the 12-byte header and may be smaller than the blob. Requiring at least 12
    // keeps the subtraction below from wrapping and the dereferenced range valid.
    if (!magic || !length || !kind || *magic != kRequirementMagic || *length < 12 || *length > blob.size() || *kind != 1)
        return invalid();
    Decoder decoder(*range.sub(12, *length - 12));
    auto root = decoder.node(0);
    if (!root) return std::unexpected(root.error());
    CodeRequirement requirement;
    requirement.root_ = *root;
    return requirement;
}

// Tells two outcomes apart: an error for a malformed set, and an empty optional for a well-formed
// set without a designated requirement.
std::expected<std::optional<CodeRequirement>, std::int32_t> CodeRequirement::designatedFromSet(std::string_view setBlob) {
    const ByteRange range(setBlob);
    const auto magic = range.u32be(0), length = range.u32be(4), count = range.u32be(8);
    // Each index entry takes 8 bytes after the 12-byte header, so a length of 28 allows two.
    // Dividing avoids overflow from a huge count and makes the unchecked reads in the loop valid.
    if (!magic || !length || !count || *magic != kRequirementSetMagic || *length < 12 || *length > setBlob.size() ||
        *count > (*length - 12) / 8)
        return invalid();
    const ByteRange set = *range.sub(0, *length);
    for (std::uint32_t index = 0; index < *count; ++index) {
        const std::uint32_t type = *set.u32be(12 + std::uint64_t{index} * 8);
        const std::uint32_t offset = *set.u32be(16 + std::uint64_t{index} * 8);
        if (type != kDesignatedType) continue;
        // Offsets count from the start of the set. The inner blob's own length sits 4 bytes into
        // it, and the sum is taken in 64 bits so that it cannot wrap.
        const auto innerLength = set.u32be(std::uint64_t{offset} + 4);
        if (!innerLength || !set.contains(offset, *innerLength)) return invalid();
        auto requirement = fromBlob(set.bytes().substr(offset, *innerLength));
        if (!requirement) return std::unexpected(requirement.error());
        // The first designated entry decides; later ones are not looked at.
        return std::optional<CodeRequirement>(std::move(*requirement));
    }
    return std::optional<CodeRequirement>();
}

std::string CodeRequirement::requirementSetBlob(const std::optional<CodeRequirement>& designated) {
    std::string out;
    putU32(out, kRequirementSetMagic);
    if (!designated) {
        putU32(out, 12);
        putU32(out, 0);
        return out;
    }
    const std::string inner = designated->blob();
    putU32(out, static_cast<std::uint32_t>(20 + inner.size()));
    putU32(out, 1);
    putU32(out, kDesignatedType);
    // The inner blob starts after the 12-byte header and one 8-byte index entry, hence 20 here and
    // in the total length.
    putU32(out, 20);
    return out + inner;
}

// opTrue stands for "no operator around it", so the outermost expression gets no parentheses.
std::string CodeRequirement::text() const { return render(*root_, opTrue); }

std::string CodeRequirement::blob() const {
    // The body is encoded first because the header before it states the total length: "always" has
    // a 4-byte body and a length of 16.
    std::string body;
    encode(*root_, body);
    std::string out;
    putU32(out, kRequirementMagic);
    putU32(out, static_cast<std::uint32_t>(12 + body.size()));
    putU32(out, 1);
    return out + body;
}

bool CodeRequirement::isSatisfiedBy(const CodeRequirementContext& context) const {
    // No answer becomes "not satisfied" only here, after every negation has passed it through
    // unchanged.
    return evaluate(*root_, context, 0).value_or(false);
}

}  // namespace tandrel
