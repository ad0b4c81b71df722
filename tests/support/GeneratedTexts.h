#pragma once

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tandrel::test {

// Texts put together from `pieces`, for checking a one-pass reader against the pattern it
// replaces: 20,000 texts of up to `maxPieces` pieces each, the same on every run. `check` states
// its expectations about one text; the texts stop at the first one that fails.
template <class Check>
void forEachGeneratedText(const std::vector<std::string>& pieces, int maxPieces, Check&& check) {
    std::mt19937 random(43);
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    std::uniform_int_distribution<int> length(0, maxPieces);
    for (int round = 0; round < 20000 && !::testing::Test::HasFailure(); ++round) {
        std::string text;
        for (int n = length(random); n > 0; --n) text += pieces[pick(random)];
        check(text);
    }
}

}  // namespace tandrel::test
