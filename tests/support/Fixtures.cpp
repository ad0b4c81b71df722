/*
 * Resolves names against TANDREL_FIXTURES_DIR without checking that they exist.
 */
#include "support/Fixtures.h"

namespace tandrel::test {

std::string fixturePath(std::string_view relative) {
    return std::string(TANDREL_FIXTURES_DIR) + "/" + std::string(relative);
}

}  // namespace tandrel::test
