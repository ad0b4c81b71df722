#include "app/list/AppRowOrder.h"

#include "model/OtherSourceGroup.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace tandrel::AppRowOrder {

namespace {

// The user's locale; the C/POSIX locale of a bare environment sorts by code point, so it falls back
// to the root collation (the common Unicode order).
icu::Locale collationLocale() {
    const icu::Locale locale = icu::Locale::getDefault();
    const std::string_view variant = locale.getVariant();
    if (variant == "POSIX" || std::string_view(locale.getLanguage()).empty()) return icu::Locale::getRoot();
    return locale;
}

// One collator per thread: derivations run on worker threads while the list draws on the main one.
icu::Collator& collator() {
    thread_local std::unique_ptr<icu::Collator> instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Collator> made(icu::Collator::createInstance(collationLocale(), status));
        if (U_FAILURE(status) || !made) {
            status = U_ZERO_ERROR;
            made.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
        }
        made->setStrength(icu::Collator::SECONDARY);
        return made;
    }();
    return *instance;
}

}  // namespace

int statusRank(AppStatus status) {
    switch (status) {
        case AppStatus::updateAvailable: return 0;
        case AppStatus::incompatible: return 1;
        case AppStatus::error: return 2;
        case AppStatus::unknown: return 3;
        case AppStatus::upToDate: return 4;
    }
    return 4;
}

std::string_view architectureKey(const AppInstallation& installation) {
    if (!installation.identity) return "unknown";
    const BinarySlices& slices = installation.identity->detectedBinaryArchitectures;
    if (slices.arm64 && slices.x86_64) return "universal";
    if (slices.arm64) return "apple silicon";
    if (slices.x86_64) return "intel";
    return "unknown";
}

int architectureRank(const AppInstallation& installation) {
    const std::string_view key = architectureKey(installation);
    if (key == "intel") return 0;
    if (key == "apple silicon") return 1;
    if (key == "universal") return 2;
    return 3;
}

std::string collationKey(std::string_view text) {
    // Names and labels repeat on every derivation (each keystroke, filter or sort change), so each
    // thread remembers the keys its collator made; the memo starts afresh past a library's worth.
    // Looked up by the text itself: no key text is made for a name the memo knows.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    struct Memo {
        std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> keys;
        const std::string* find(std::string_view text) const {
            const auto found = keys.find(text);
            return found == keys.end() ? nullptr : &found->second;
        }
    };
    constexpr std::size_t kMemoLimit = 20000;
    thread_local Memo memo;
    if (const std::string* known = memo.find(text)) return *known;

    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
    icu::Collator& c = collator();
    std::string key(std::max<std::size_t>(32, text.size() * 3 + 8), '\0');
    int32_t length = c.getSortKey(unicode, reinterpret_cast<uint8_t*>(key.data()), int32_t(key.size()));
    if (length > int32_t(key.size())) {
        key.assign(std::size_t(length), '\0');
        length = c.getSortKey(unicode, reinterpret_cast<uint8_t*>(key.data()), int32_t(key.size()));
    }
    key.resize(std::size_t(std::max(length, 0)));
    if (memo.keys.size() >= kMemoLimit) memo.keys.clear();
    memo.keys.emplace(std::string(text), key);
    return key;
}

int compareLocalized(std::string_view a, std::string_view b) {
    UErrorCode status = U_ZERO_ERROR;
    const UCollationResult result = collator().compareUTF8(icu::StringPiece(a.data(), int32_t(a.size())),
                                                           icu::StringPiece(b.data(), int32_t(b.size())), status);
    return result == UCOL_LESS ? -1 : result == UCOL_GREATER ? 1 : 0;
}

RowKey rowKey(const AppWithUpdate& row, SortOption option, const UpdateDates& dates) {
    RowKey key;
    key.row = &row;
    key.updateAvailable = row.status() == AppStatus::updateAvailable;
    switch (option) {
        case SortOption::status: key.primaryRank = statusRank(row.status()); break;
        case SortOption::architecture: key.primaryRank = architectureRank(row.installation); break;
        case SortOption::lastUpdated:
            if (const auto found = dates.find(row.installation.id); found != dates.end()) key.date = found->second;
            break;
        case SortOption::source: key.label = collationKey(sourceSortLabel(row.installation)); break;
        case SortOption::name: break;
    }
    key.name = collationKey(row.installation.name);
    return key;
}

bool precedes(const RowKey& a, const RowKey& b, SortOption option, bool updateFirst) {
    if (updateFirst && a.updateAvailable != b.updateAvailable) return a.updateAvailable;
    switch (option) {
        case SortOption::name: break;
        case SortOption::source:
            if (const int order = a.label.compare(b.label); order != 0) return order < 0;
            break;
        case SortOption::status:
        case SortOption::architecture:
            if (a.primaryRank != b.primaryRank) return a.primaryRank < b.primaryRank;
            break;
        case SortOption::lastUpdated:
            if (a.date.has_value() != b.date.has_value()) return a.date.has_value();
            if (a.date && *a.date != *b.date) return *a.date > *b.date;
            break;
    }
    if (const int order = a.name.compare(b.name); order != 0) return order < 0;
    return compareLocalized(a.row->installation.bundleIdentifier, b.row->installation.bundleIdentifier) < 0;
}

void sortRows(std::vector<const AppWithUpdate*>& rows, SortOption option, const UpdateDates& dates,
              bool updateFirst) {
    if (rows.size() < 2) return;
    std::vector<RowKey> keys;
    keys.reserve(rows.size());
    for (const AppWithUpdate* row : rows) keys.push_back(rowKey(*row, option, dates));
    // The keys stay where they are; their places are sorted.
    std::vector<std::uint32_t> order(keys.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = std::uint32_t(i);
    std::ranges::stable_sort(order, [&](std::uint32_t a, std::uint32_t b) {
        return precedes(keys[a], keys[b], option, updateFirst);
    });
    for (std::size_t i = 0; i < order.size(); ++i) rows[i] = keys[order[i]].row;
}

}  // namespace tandrel::AppRowOrder
