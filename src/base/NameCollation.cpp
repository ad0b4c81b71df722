/*
 * Compares two UTF-8 names through an ICU collator that each thread builds on its first comparison
 * and then keeps.
 */
#include "base/NameCollation.h"

#include <unicode/coll.h>
#include <unicode/locid.h>

#include <memory>

namespace tandrel {

namespace {

// One collator per thread: the language's order at secondary strength, digits by value.
icu::Collator& numericCollator() {
    // The default locale is read only when a thread builds its collator; a later change does not
    // reach that thread.
    thread_local std::unique_ptr<icu::Collator> collator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Collator> made(icu::Collator::createInstance(icu::Locale::getDefault(), status));
        if (U_FAILURE(status) || !made) {
            status = U_ZERO_ERROR;
            made.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
        }
        // Secondary strength ignores case but still tells accents apart.
        made->setStrength(icu::Collator::SECONDARY);
        // ICU calls do nothing when handed a failed status, so it is cleared first.
        status = U_ZERO_ERROR;
        made->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
        return made;
    }();
    return *collator;
}

}  // namespace

int compareNamesNumerically(std::string_view a, std::string_view b) {
    UErrorCode status = U_ZERO_ERROR;
    const auto result = numericCollator().compareUTF8(icu::StringPiece(a.data(), int32_t(a.size())),
                                                      icu::StringPiece(b.data(), int32_t(b.size())), status);
    // Falls back to plain byte order, where "App 10" comes before "App 2".
    if (U_FAILURE(status)) return a.compare(b);
    return result == UCOL_LESS ? -1 : result == UCOL_GREATER ? 1 : 0;
}

}  // namespace tandrel
