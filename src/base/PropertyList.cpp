/*
 * Converts property lists between bytes and the PropertyList value, with a libplist tree as the
 * step in between. Reading checks the size, then scans the raw bytes for depth, object count and
 * other bounds, and only then lets libplist parse; Converter copies the resulting tree into a
 * PropertyList and the tree is freed. Writing goes the other way: toNode builds a tree, which
 * libplist turns into XML or binary. File reading only gathers the bytes and passes them to the
 * same reader. Failures come back as a PlistError, and the first one ends the work.
 */
#include "base/PropertyList.h"

#include "base/Dates.h"

#include <plist/plist.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

namespace tandrel {

// ---- the value type ----

PropertyList::PropertyList() : value_(std::in_place_type<Dictionary>) {}

// The factories name the stored alternative with std::in_place_type instead of leaving the choice
// to the argument's type.
PropertyList PropertyList::dictionary(Dictionary members) {
    return PropertyList(std::in_place_type<Dictionary>, std::move(members));
}
PropertyList PropertyList::array(Array elements) {
    return PropertyList(std::in_place_type<Array>, std::move(elements));
}
PropertyList PropertyList::string(std::string text) {
    return PropertyList(std::in_place_type<std::string>, std::move(text));
}
// A negative value is kept as its two's complement bits: -1 becomes 64 one bits with the flag
// false.
PropertyList PropertyList::integer(std::int64_t value) {
    return PropertyList(std::in_place_type<Integer>, Integer{static_cast<std::uint64_t>(value), false});
}
// The flag is set only above the signed maximum, so 5 is stored the same way by both integer
// factories. 2^64-1 has the same bits as -1, and the flag alone tells them apart.
PropertyList PropertyList::unsignedInteger(std::uint64_t value) {
    return PropertyList(std::in_place_type<Integer>,
                        Integer{value, value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())});
}
PropertyList PropertyList::real(double value) { return PropertyList(std::in_place_type<double>, value); }
PropertyList PropertyList::boolean(bool value) { return PropertyList(std::in_place_type<bool>, value); }
PropertyList PropertyList::date(double secondsSince1970) {
    return PropertyList(std::in_place_type<Date>, secondsSince1970);
}
PropertyList PropertyList::data(std::string bytes) { return PropertyList(std::in_place_type<Data>, std::move(bytes)); }

// The table is indexed by the variant's position, so its order has to match the order of the
// alternatives in value_. Changing one without the other would report wrong types.
PropertyList::Type PropertyList::type() const {
    static constexpr Type kTypes[] = {Type::dictionary, Type::array,   Type::string, Type::integer,
                                      Type::real,       Type::boolean, Type::date,   Type::data};
    return kTypes[value_.index()];
}

// These accessors return null when another type is held. The pointers lead into this value, so
// they last no longer than what it holds now.
const PropertyList::Dictionary* PropertyList::asDictionary() const { return std::get_if<Dictionary>(&value_); }
PropertyList::Dictionary* PropertyList::asDictionary() { return std::get_if<Dictionary>(&value_); }
const PropertyList::Array* PropertyList::asArray() const { return std::get_if<Array>(&value_); }
PropertyList::Array* PropertyList::asArray() { return std::get_if<Array>(&value_); }
const std::string* PropertyList::asString() const { return std::get_if<std::string>(&value_); }

// Gives nullopt for a value above the signed maximum instead of letting it wrap to a negative
// number.
std::optional<std::int64_t> PropertyList::asInteger() const {
    const auto* integer = std::get_if<Integer>(&value_);
    if (integer == nullptr || integer->isLargeUnsigned) return std::nullopt;
    return static_cast<std::int64_t>(integer->bits);
}

// Accepts both integer forms but refuses negatives: 5 comes back as 5, while -1 gives nullopt and
// not 2^64-1.
std::optional<std::uint64_t> PropertyList::asUnsignedInteger() const {
    const auto* integer = std::get_if<Integer>(&value_);
    if (integer == nullptr) return std::nullopt;
    if (!integer->isLargeUnsigned && static_cast<std::int64_t>(integer->bits) < 0) return std::nullopt;
    return integer->bits;
}

// Strict about the type: an integer 3 gives nullopt here, while asNumber returns 3.0 for it.
std::optional<double> PropertyList::asReal() const {
    const auto* real = std::get_if<double>(&value_);
    return real ? std::optional<double>(*real) : std::nullopt;
}

// The flag decides how the bits are read before they become a double: 64 one bits give about
// 1.8e19 with it and -1 without it. Integers beyond 2^53 may be rounded.
std::optional<double> PropertyList::asNumber() const {
    if (const auto* real = std::get_if<double>(&value_)) return *real;
    if (const auto* integer = std::get_if<Integer>(&value_)) {
        return integer->isLargeUnsigned ? static_cast<double>(integer->bits)
                                        : static_cast<double>(static_cast<std::int64_t>(integer->bits));
    }
    return std::nullopt;
}

// An integer 0 or 1 does not count as a boolean and gives nullopt.
std::optional<bool> PropertyList::asBool() const {
    const auto* flag = std::get_if<bool>(&value_);
    return flag ? std::optional<bool>(*flag) : std::nullopt;
}

// Dates are an alternative of their own, so a plain real is not taken for one.
std::optional<double> PropertyList::asDate() const {
    const auto* date = std::get_if<Date>(&value_);
    return date ? std::optional<double>(date->secondsSince1970) : std::nullopt;
}

const std::string* PropertyList::asData() const {
    const auto* data = std::get_if<Data>(&value_);
    return data ? &data->bytes : nullptr;
}

// Null means either that this is not a dictionary or that the key is absent. The typed lookups
// below build on this and add a third case, a member of another type, so their callers cannot tell
// the three apart.
const PropertyList* PropertyList::find(std::string_view key) const {
    const auto* members = asDictionary();
    if (members == nullptr) return nullptr;
    const auto found = members->find(key);
    return found == members->end() ? nullptr : &found->second;
}

const std::string* PropertyList::stringAt(std::string_view key) const {
    const PropertyList* member = find(key);
    return member ? member->asString() : nullptr;
}

const PropertyList::Dictionary* PropertyList::dictionaryAt(std::string_view key) const {
    const PropertyList* member = find(key);
    return member ? member->asDictionary() : nullptr;
}

const PropertyList::Array* PropertyList::arrayAt(std::string_view key) const {
    const PropertyList* member = find(key);
    return member ? member->asArray() : nullptr;
}

// The variant comparison needs the same alternative on both sides, so integer 1 does not equal
// real 1.0.
bool PropertyList::operator==(const PropertyList& other) const { return value_ == other.value_; }

namespace {

PlistError error(PlistError::Kind kind, std::string message) { return PlistError{kind, std::move(message)}; }

PlistError tooDeep(const PlistLimits& limits) {
    return error(PlistError::Kind::limitExceeded,
                 "The property list is nested deeper than " + std::to_string(limits.maxDepth) + " levels.");
}

PlistError tooMany(const PlistLimits& limits) {
    return error(PlistError::Kind::limitExceeded,
                 "The property list holds more than " + std::to_string(limits.maxObjects) + " objects.");
}

PlistError malformed(std::string detail) {
    return error(PlistError::Kind::malformed, "The data is not a readable property list: " + std::move(detail));
}

// Owns a whole tree: plist_free also frees the children of a node. A node that has been put into a
// container must therefore be released from its own PlistPtr first, or it would be freed twice.
// plist_t is a void pointer, hence the unique_ptr to void.
struct PlistFree {
    void operator()(plist_t node) const {
        if (node != nullptr) plist_free(node);
    }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// ---- bounds checks before libplist builds a tree ----
// libplist's binary reader and its tree destructor recurse once per nesting level, and the
// binary reader expands every shared reference into a copy; both are bounded here first.

std::uint64_t readBigEndian(const unsigned char* at, std::size_t width) {
    // The bytes 01 02 give 0x0102, which is 258. Nothing is checked here: callers make sure that
    // the bytes lie inside the buffer and that width is at most 8, since more would push the first
    // bytes out of the result.
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value = (value << 8) | at[i];
    return value;
}

PlistError tooLargeExpanded(const PlistLimits& limits) {
    return error(PlistError::Kind::limitExceeded, "The property list's strings and data come to more than " +
                                                      std::to_string(limits.maxExpandedBytes) +
                                                      " bytes once its shared references are expanded.");
}

PlistError containsNul() {
    return malformed("a string or key contains a NUL character.");
}

// Shared by the binary check and the Converter, because an XML date is seen only once libplist has
// parsed it.
PlistError dateOutOfRange() {
    return malformed("a date lies outside the years 1901 to 2069, which property lists here can hold.");
}

// Every object is visited once per reference to it, as libplist's binary reader copies it, so
// the object count and the bytes of strings and data are counted as expanded. The walk also
// refuses what libplist would abort on or convert with undefined behaviour: a NUL code unit in
// a string or key, and a date that does not fit its 32-bit seconds.
std::expected<void, PlistError> checkBinaryBounds(std::string_view bytes, const PlistLimits& limits) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t size = bytes.size();
    constexpr std::size_t kHeader = 8;
    constexpr std::size_t kTrailer = 32;
    // At least 41 bytes are needed, which also keeps the trailer pointer below inside the buffer.
    if (size < kHeader + kTrailer + 1) return std::unexpected(malformed("the binary form is truncated."));
    const unsigned char* trailer = data + size - kTrailer;
    const std::size_t offsetSize = trailer[6];
    const std::size_t refSize = trailer[7];
    const std::uint64_t objectCount = readBigEndian(trailer + 8, 8);
    const std::uint64_t topObject = readBigEndian(trailer + 16, 8);
    const std::uint64_t tableOffset = readBigEndian(trailer + 24, 8);
    const std::size_t objectsEnd = size - kTrailer;
    // Once this passes, a table entry for an index below objectCount can be read without a further
    // check. The count is tested by division because multiplying it by offsetSize could overflow:
    // 10 table bytes with 2-byte offsets allow at most 5 objects.
    if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8 || objectCount == 0 ||
        topObject >= objectCount || tableOffset < kHeader || tableOffset >= objectsEnd ||
        objectCount > (objectsEnd - tableOffset) / offsetSize)
        return std::unexpected(malformed("the binary trailer is inconsistent."));

    struct Pending {
        std::uint64_t object;
        std::size_t depth;
    };
    // An explicit stack replaces recursion, so hostile nesting cannot exhaust the call stack. A
    // container that refers back to itself ends too, since each round raises the depth until
    // maxDepth is passed. pushed starts at 1 for the top object.
    std::vector<Pending> stack{{topObject, 1}};
    std::size_t pushed = 1;
    std::size_t expandedBytes = 0;
    while (!stack.empty()) {
        const Pending current = stack.back();
        stack.pop_back();
        if (current.depth > limits.maxDepth) return std::unexpected(tooDeep(limits));
        const std::uint64_t offset = readBigEndian(data + tableOffset + current.object * offsetSize, offsetSize);
        // Objects must lie between the header and the offset table. This also keeps at, one past
        // the marker, no greater than tableOffset, so the subtractions from tableOffset below
        // cannot wrap.
        if (offset < kHeader || offset >= tableOffset)
            return std::unexpected(malformed("an object offset lies outside the object area."));
        // The high four bits give the kind and the low four its size or count: 0x53 is a string of
        // 3 bytes.
        const unsigned char marker = data[offset];
        const unsigned kind = marker >> 4;
        std::size_t at = static_cast<std::size_t>(offset) + 1;

        if (kind == 0x3) {  // a date: a big-endian double of seconds since 2001
            if (marker != 0x33 || at + 8 > tableOffset) return std::unexpected(malformed("a bad date."));
            const std::uint64_t bits = readBigEndian(data + at, 8);
            double seconds = 0;
            std::memcpy(&seconds, &bits, sizeof seconds);
            // The range is open at both ends: 2147483647.9 passes because it truncates to the
            // 32-bit maximum, while -2147483648 is refused because the Converter reads that number
            // as a value libplist could not hold.
            if (!std::isfinite(seconds) || seconds <= std::numeric_limits<std::int32_t>::min() ||
                seconds >= static_cast<double>(std::numeric_limits<std::int32_t>::max()) + 1.0)
                return std::unexpected(dateOutOfRange());
            continue;
        }
        const bool isString = kind == 0x5 || kind == 0x6 || kind == 0x7;
        // The remaining kinds refer to no other object and hold no text or data, so they add
        // nothing to the totals kept here.
        if (kind != 0x4 && !isString && kind != 0xA && kind != 0xC && kind != 0xD) continue;

        std::uint64_t count = marker & 0x0F;
        // A count nibble of 15 means that an integer object with the real count follows, whose low
        // four bits give its width as a power of two. For 5F 10 14 the width is 1, the count is
        // 20, and at moves two bytes on to the text.
        if (count == 0x0F) {
            if (at >= tableOffset || (data[at] >> 4) != 0x1) return std::unexpected(malformed("a bad object count."));
            const std::size_t width = std::size_t{1} << (data[at] & 0x0F);
            if (width > 8 || at + 1 + width > tableOffset) return std::unexpected(malformed("a bad object count."));
            count = readBigEndian(data + at + 1, width);
            at += 1 + width;
        }

        if (kind == 0x4 || isString) {
            const std::size_t unitSize = kind == 0x6 ? 2 : 1;
            // Comparing by division keeps a huge count from overflowing, and it bounds the reads
            // of the NUL search below.
            if (count > (tableOffset - at) / unitSize)
                return std::unexpected(malformed("a string or data object runs past the object area."));
            // UTF-16 text grows to at most three bytes of UTF-8 per code unit.
            const std::uint64_t expanded = kind == 0x6 ? count * 3 : count;
            // expandedBytes never exceeds the limit, so the subtraction cannot wrap. With a limit
            // of 100 and 90 bytes used, four UTF-16 units count as 12 and are refused.
            if (expanded > limits.maxExpandedBytes - expandedBytes) return std::unexpected(tooLargeExpanded(limits));
            expandedBytes += static_cast<std::size_t>(expanded);
            if (kind == 0x6) {
                for (std::uint64_t unit = 0; unit < count; ++unit) {
                    // A unit is NUL only when both of its bytes are zero; the letter A is 00 41
                    // and passes.
                    if (data[at + unit * 2] == 0 && data[at + unit * 2 + 1] == 0)
                        return std::unexpected(containsNul());
                }
            } else if (isString && std::memchr(data + at, 0, static_cast<std::size_t>(count)) != nullptr) {
                // Only strings are refused for a zero byte; data objects may hold them.
                return std::unexpected(containsNul());
            }
            continue;
        }

        // A dictionary holds a key reference and a value reference for each member, so 3 members
        // make 6 references. The plain count is tested against maxObjects first, because doubling
        // a huge one such as 2^63 would wrap to 0.
        const std::uint64_t references = kind == 0xD ? count * 2 : count;
        if (count > limits.maxObjects || references > (tableOffset - at) / refSize)
            return std::unexpected(count > limits.maxObjects ? tooMany(limits)
                                                             : malformed("a container runs past the object area."));
        // The total is raised and checked before the children are pushed, so the stack cannot grow
        // past maxObjects entries.
        pushed += static_cast<std::size_t>(references);
        if (pushed > limits.maxObjects) return std::unexpected(tooMany(limits));
        for (std::uint64_t i = 0; i < references; ++i) {
            const std::uint64_t child = readBigEndian(data + at + i * refSize, refSize);
            // A valid index here is what allows the table lookup when the child is popped. Keys
            // are pushed like values, so the NUL check reaches them as well.
            if (child >= objectCount) return std::unexpected(malformed("an object reference is out of range."));
            stack.push_back({child, current.depth + 1});
        }
    }
    return {};
}

// This is one forward scan over the tags, not a parser: it does not match tag names, and malformed
// text is left for libplist to reject. Each branch has to move at past the current '<', or the
// loop would not end.
std::expected<void, PlistError> checkXmlBounds(std::string_view text, const PlistLimits& limits) {
    // Counts element nesting, skipping comments, CDATA, processing instructions and the doctype.
    // Leaf elements (<string>, <key>, ...) and the <plist> element add levels of their own.
    const std::size_t maxElementDepth = limits.maxDepth + 2;
    // A dictionary member takes two elements, its key and its value, where the Converter counts
    // only the value. With maxObjects 100 this allows 216 elements; the exact count is made later
    // by the Converter.
    const std::size_t maxElements = limits.maxObjects * 2 + 16;
    std::size_t depth = 0;
    std::size_t elements = 0;
    std::size_t at = 0;
    // Without a terminator the rest of the text is skipped, which ends the scan.
    auto skipPast = [&](std::string_view terminator) {
        const auto found = text.find(terminator, at);
        at = found == std::string_view::npos ? text.size() : found + terminator.size();
    };
    while ((at = text.find('<', at)) != std::string_view::npos) {
        const std::string_view rest = text.substr(at);
        // The comment and CDATA tests must come before the one for "<!", which would match both.
        if (rest.starts_with("<!--")) {
            skipPast("-->");
        } else if (rest.starts_with("<![CDATA[")) {
            skipPast("]]>");
        } else if (rest.starts_with("<?")) {
            skipPast("?>");
        } else if (rest.starts_with("<!")) {
            const auto close = text.find('>', at);
            const auto subset = text.find('[', at);
            // A doctype with an internal subset holds declarations that have a '>' of their own,
            // so the scan jumps to the closing bracket first. A '[' after the first '>' belongs to
            // later text and is ignored.
            if (subset != std::string_view::npos && (close == std::string_view::npos || subset < close)) {
                at = subset;
                skipPast("]");
            }
            skipPast(">");
        } else if (rest.starts_with("</")) {
            // A stray end tag leaves the depth at 0; an unsigned decrement would wrap to a huge
            // number.
            if (depth > 0) --depth;
            skipPast(">");
        } else {
            // A start tag; attribute values may hold '>' inside quotes.
            std::size_t end = at + 1;
            char quote = 0;
            while (end < text.size() && (quote != 0 || text[end] != '>')) {
                // Only the quote character that opened a value closes it, so the apostrophe in
                // "it's" changes nothing.
                if (quote != 0 && text[end] == quote)
                    quote = 0;
                else if (quote == 0 && (text[end] == '"' || text[end] == '\''))
                    quote = text[end];
                ++end;
            }
            // An element such as <true/> counts toward the total but opens no level, as no end tag
            // will follow to close it.
            const bool selfClosing = end < text.size() && text[end - 1] == '/';
            if (++elements > maxElements) return std::unexpected(tooMany(limits));
            if (!selfClosing && ++depth > maxElementDepth) return std::unexpected(tooDeep(limits));
            at = end;
        }
    }
    return {};
}

// ---- libplist tree -> PropertyList ----

struct Converter {
    // Held by reference, so the limits must outlive the Converter; readPropertyList keeps both in
    // the same call.
    const PlistLimits& limits;
    // Counts over the whole tree, not per container, because the recursive calls share this
    // object.
    std::size_t objects = 0;

    // Copies the node and what lies below it; the node stays owned by the caller. An error from a
    // child is returned unchanged at each level, and the part built so far is dropped.
    std::expected<PropertyList, PlistError> convert(plist_t node, std::size_t depth) {
        // The limit is exact here, whereas the XML scan leaves two levels of slack.
        if (depth > limits.maxDepth) return std::unexpected(tooDeep(limits));
        if (++objects > limits.maxObjects) return std::unexpected(tooMany(limits));
        switch (plist_get_node_type(node)) {
            case PLIST_DICT: {
                PropertyList::Dictionary members;
                plist_dict_iter iterator = nullptr;
                plist_dict_new_iter(node, &iterator);
                // The iterator is freed on leaving this case, including the early return when a
                // child fails.
                std::unique_ptr<void, decltype(&std::free)> iteratorOwner(iterator, &std::free);
                while (true) {
                    char* key = nullptr;
                    plist_t child = nullptr;
                    // The key is a copy that must be freed here, while the child still belongs to
                    // the tree. A null child marks the end.
                    plist_dict_next_item(node, iterator, &key, &child);
                    if (child == nullptr) {
                        std::free(key);
                        break;
                    }
                    std::string name = key ? key : "";
                    // The key is freed before the recursion, so an error below cannot leak it.
                    std::free(key);
                    auto converted = convert(child, depth + 1);
                    if (!converted) return converted;
                    // Should a key come up twice, the later value replaces the earlier one.
                    members.insert_or_assign(std::move(name), std::move(*converted));
                }
                return PropertyList::dictionary(std::move(members));
            }
            case PLIST_ARRAY: {
                PropertyList::Array elements;
                const uint32_t size = plist_array_get_size(node);
                elements.reserve(size);
                for (uint32_t i = 0; i < size; ++i) {
                    auto converted = convert(plist_array_get_item(node, i), depth + 1);
                    if (!converted) return converted;
                    elements.push_back(std::move(*converted));
                }
                return PropertyList::array(std::move(elements));
            }
            case PLIST_STRING: {
                std::uint64_t length = 0;
                const char* text = plist_get_string_ptr(node, &length);
                // A null pointer from libplist becomes an empty string.
                return PropertyList::string(text ? std::string(text, static_cast<std::size_t>(length)) : std::string());
            }
            case PLIST_UINT: {
                std::uint64_t bits = 0;
                plist_get_uint_val(node, &bits);
                if (bits > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                    // libplist keeps one 64-bit field and marks values above the signed range with a
                    // wider size that only its comparison shows: a fresh node never carries that mark.
                    PlistPtr plain(plist_new_uint(bits));
                    // A result of 0 means that the two nodes differ, so this one carries the wide
                    // mark. For 64 one bits that decides between 2^64-1 and -1.
                    if (plist_compare_node_value(node, plain.get()) == 0) return PropertyList::unsignedInteger(bits);
                }
                return PropertyList::integer(static_cast<std::int64_t>(bits));
            }
            case PLIST_REAL: {
                double value = 0;
                plist_get_real_val(node, &value);
                return PropertyList::real(value);
            }
            case PLIST_BOOLEAN: {
                uint8_t value = 0;
                plist_get_bool_val(node, &value);
                return PropertyList::boolean(value != 0);
            }
            case PLIST_DATE: {
                int32_t seconds = 0;
                int32_t micros = 0;
                plist_get_date_val(node, &seconds, &micros);
                // libplist keeps a double and hands out its whole seconds truncated toward zero with
                // the magnitude of the fraction, so before 2001 the fraction counts backwards.
                // Within the second before 2001 the whole part is 0 either way; only a comparison
                // with the positive value tells.
                // A value libplist could not hold comes out as the smallest 32-bit integer, and its
                // fraction as well; both are refused rather than negated.
                const std::int64_t microsMagnitude = micros < 0 ? -std::int64_t{micros} : std::int64_t{micros};
                if (seconds == std::numeric_limits<std::int32_t>::min() || microsMagnitude >= 1'000'000)
                    return std::unexpected(dateOutOfRange());
                const double fraction = static_cast<double>(microsMagnitude) / 1e6;
                bool negative = seconds < 0;
                if (seconds == 0 && micros != 0) {
                    PlistPtr positive(plist_new_date(0, static_cast<std::int32_t>(microsMagnitude)));
                    // As above, 0 means not equal: the stored value is not the positive one, so it
                    // is negative.
                    negative = plist_compare_node_value(node, positive.get()) == 0;
                }
                // For -1.25 libplist gives -1 second and a fraction of 0.25, and -1 - 0.25
                // restores it. For -0.25 the whole part is 0, and the comparison supplies the
                // sign.
                const double since2001 = negative ? seconds - fraction : seconds + fraction;
                return PropertyList::date(since1970From2001(since2001));
            }
            case PLIST_DATA: {
                std::uint64_t length = 0;
                const char* bytes = plist_get_data_ptr(node, &length);
                // Data is copied by length, so zero bytes inside it are kept.
                return PropertyList::data(bytes ? std::string(bytes, static_cast<std::size_t>(length)) : std::string());
            }
            case PLIST_UID:
                // One such reference makes the whole read fail; it is not skipped or replaced.
                return std::unexpected(error(PlistError::Kind::unsupported,
                                             "The property list holds a keyed-archive reference, which is not read."));
            default: return std::unexpected(malformed("it holds a value of an unknown type."));
        }
    }
};

// ---- PropertyList -> libplist tree ----

std::expected<PlistPtr, PlistError> toNode(const PropertyList& value, std::size_t depth);

PlistError notWritable(std::string detail) {
    return error(PlistError::Kind::unsupported, "The property list cannot be written: " + std::move(detail));
}

// The counterpart of Converter::convert. The returned pointer owns the new subtree, so when a
// child fails, the containers built so far are freed on the way out.
std::expected<PlistPtr, PlistError> toNode(const PropertyList& value, std::size_t depth) {
    // Writing takes no PlistLimits, so a fixed bound keeps this recursion in check. The root is
    // level 1, so 512 levels can be written.
    if (depth > 512) return std::unexpected(notWritable("it is nested too deeply."));
    switch (value.type()) {
        case PropertyList::Type::dictionary: {
            PlistPtr node(plist_new_dict());
            for (const auto& [key, member] : *value.asDictionary()) {
                // The key is passed on as a C string, which a NUL would cut short without notice.
                if (key.find('\0') != std::string::npos) return std::unexpected(notWritable("a key contains NUL."));
                auto child = toNode(member, depth + 1);
                if (!child) return child;
                // release() hands the child to the dictionary, which frees it from now on.
                plist_dict_set_item(node.get(), key.c_str(), child->release());
            }
            return node;
        }
        case PropertyList::Type::array: {
            PlistPtr node(plist_new_array());
            for (const auto& element : *value.asArray()) {
                auto child = toNode(element, depth + 1);
                if (!child) return child;
                plist_array_append_item(node.get(), child->release());
            }
            return node;
        }
        case PropertyList::Type::string: {
            const std::string& text = *value.asString();
            // The text also goes out as a C string, so the same rule holds as for keys.
            if (text.find('\0') != std::string::npos) return std::unexpected(notWritable("a string contains NUL."));
            return PlistPtr(plist_new_string(text.c_str()));
        }
        case PropertyList::Type::integer: {
            const auto& integer = std::get<PropertyList::Integer>(value.value());
            // Negative numbers pass through here as their two's complement bits.
            if (!integer.isLargeUnsigned) return PlistPtr(plist_new_uint(integer.bits));
            // A fresh node would be written as a negative number; only libplist's reader makes the
            // wide form, so build the node from XML.
            const std::string xml =
                "<plist version=\"1.0\"><integer>" + std::to_string(integer.bits) + "</integer></plist>";
            plist_t node = nullptr;
            plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &node);
            if (node == nullptr) return std::unexpected(notWritable("a large unsigned integer."));
            return PlistPtr(node);
        }
        case PropertyList::Type::real: return PlistPtr(plist_new_real(*value.asReal()));
        case PropertyList::Type::boolean: return PlistPtr(plist_new_bool(*value.asBool() ? 1 : 0));
        case PropertyList::Type::date: {
            const double since2001 = since2001From1970(*value.asDate());
            // Must come before the rounding and the casts below, which have no defined result for
            // NaN or infinity.
            if (!std::isfinite(since2001)) return std::unexpected(notWritable("a date is not a finite number."));
            // Rounding down keeps the microseconds non-negative: -1.25 becomes -2 seconds plus
            // 750000 microseconds.
            double whole = std::floor(since2001);
            auto micros = static_cast<int64_t>(std::llround((since2001 - whole) * 1e6));
            // Rounding can fill up the second: 0.9999999 gives 1000000 microseconds, which is
            // carried over as 1 second and 0 microseconds.
            if (micros >= 1'000'000) {
                whole += 1;
                micros -= 1'000'000;
            }
            // Checked after the carry, which can push the value over the upper end, and before the
            // cast to 32 bits. The smallest 32-bit integer is left out because the Converter
            // refuses it when reading.
            if (whole <= std::numeric_limits<int32_t>::min() || whole > std::numeric_limits<int32_t>::max())
                return std::unexpected(
                    notWritable("a date lies outside the years 1901 to 2069, which property "
                                "lists here can hold."));
            return PlistPtr(plist_new_date(static_cast<int32_t>(whole), static_cast<int32_t>(micros)));
        }
        case PropertyList::Type::data: {
            const std::string& bytes = *value.asData();
            return PlistPtr(plist_new_data(bytes.data(), bytes.size()));
        }
    }
    return std::unexpected(notWritable("an unknown value type."));
}

}  // namespace

std::expected<PropertyList, PlistError> readPropertyList(std::string_view bytes, PlistLimits limits) {
    // Checked before the content is looked at. The libplist calls below take 32-bit lengths, so
    // maxBytes has to stay within that range.
    if (bytes.size() > limits.maxBytes)
        return std::unexpected(error(PlistError::Kind::unreadable, "The property list is larger than the limit of " +
                                                                       std::to_string(limits.maxBytes) + " bytes."));
    plist_t root = nullptr;
    // The first eight bytes choose the form; whatever does not start with them has to be XML.
    if (bytes.starts_with("bplist00")) {
        if (auto bounded = checkBinaryBounds(bytes, limits); !bounded) return std::unexpected(bounded.error());
        plist_from_bin(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    } else {
        std::string_view text = bytes;
        // A UTF-8 byte order mark is dropped, since the test for '<' below would fail on it.
        if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
        // Empty or blank input finds no character at all and is reported as malformed.
        const auto first = text.find_first_not_of(" \t\r\n");
        if (first == std::string_view::npos || text[first] != '<')
            return std::unexpected(malformed("only the XML and binary forms are read."));
        // libplist's XML reader aborts on a NUL inside a string, a key or CDATA; no XML holds one.
        if (text.find('\0') != std::string_view::npos) return std::unexpected(containsNul());
        if (auto bounded = checkXmlBounds(text, limits); !bounded) return std::unexpected(bounded.error());
        plist_from_xml(text.data(), static_cast<uint32_t>(text.size()), &root);
    }
    // The parse result is judged by the root alone: it stays null when libplist could not build a
    // tree.
    if (root == nullptr) return std::unexpected(malformed("the XML or binary form could not be parsed."));
    // Frees the tree on success and on failure. The returned value holds copies, so it does not
    // depend on the tree.
    PlistPtr owner(root);
    Converter converter{limits};
    return converter.convert(root, 1);
}

std::expected<PropertyList, PlistError> readPropertyListFile(const std::filesystem::path& path, PlistLimits limits) {
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. Such files are turned away by the type check
    // below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        // Saved at once, because building the message may change errno.
        const int code = errno;
        if (code == ENOENT || code == ENOTDIR)
            return std::unexpected(
                error(PlistError::Kind::notFound, "There is no property list at " + path.string() + "."));
        return std::unexpected(
            error(PlistError::Kind::unreadable,
                  "The property list at " + path.string() + " could not be opened: " + std::strerror(code) + "."));
    }
    // Closes the descriptor on each of the returns below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    // The open descriptor is examined, not the path, so the file checked is the one that is read
    // even if the path is replaced meanwhile.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return std::unexpected(
            error(PlistError::Kind::unreadable, "The property list at " + path.string() + " is not a regular file."));
    if (static_cast<std::uintmax_t>(info.st_size) > limits.maxBytes)
        return std::unexpected(error(PlistError::Kind::unreadable, "The property list at " + path.string() +
                                                                       " is larger than the limit of " +
                                                                       std::to_string(limits.maxBytes) + " bytes."));
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(info.st_size) + 1);
    std::size_t filled = 0;
    // Read one byte past the size seen, so that a file that grew past the limit is noticed.
    while (filled <= limits.maxBytes) {
        // The buffer doubles up to one byte over the limit: with a limit of 1000 and 300 bytes
        // seen, it goes 301, 602, 1001. It is larger than filled after this, so a read of 0 means
        // the end of the file and not a full buffer.
        if (filled == bytes.size()) bytes.resize(std::min(bytes.size() * 2, limits.maxBytes + 1));
        const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (got < 0) {
            // A signal interrupted the read before it delivered bytes, so it is tried again.
            if (errno == EINTR) continue;
            return std::unexpected(
                error(PlistError::Kind::unreadable,
                      "The property list at " + path.string() + " could not be read: " + std::strerror(errno) + "."));
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    // The loop also ends when the extra byte was filled, which shows that the file grew past the
    // limit after fstat.
    if (filled > limits.maxBytes)
        return std::unexpected(error(PlistError::Kind::unreadable, "The property list at " + path.string() +
                                                                       " is larger than the limit of " +
                                                                       std::to_string(limits.maxBytes) + " bytes."));
    // Cuts off the unused tail. Its zero bytes would be refused as NUL in XML and would displace
    // the trailer that the binary check expects at the very end.
    bytes.resize(filled);
    return readPropertyList(bytes, limits);
}

// The whole tree is built before any output, so a value that cannot be written yields an error and
// no partial text.
std::expected<std::string, PlistError> writePropertyList(const PropertyList& value, PlistFormat format) {
    auto node = toNode(value, 1);
    if (!node) return std::unexpected(node.error());
    char* out = nullptr;
    uint32_t length = 0;
    if (format == PlistFormat::xml) {
        plist_to_xml(node->get(), &out, &length);
        if (out == nullptr) return std::unexpected(notWritable("the XML writer failed."));
        // Copied by length, after which the buffer goes back to libplist through the free function
        // that belongs to this writer.
        std::string text(out, length);
        plist_to_xml_free(out);
        return text;
    }
    // Any format other than xml is written as binary.
    plist_to_bin(node->get(), &out, &length);
    if (out == nullptr) return std::unexpected(notWritable("the binary writer failed."));
    std::string bytes(out, length);
    plist_to_bin_free(out);
    return bytes;
}

}  // namespace tandrel
