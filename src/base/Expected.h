#pragma once

#include <expected>
#include <utility>

// The one early return on error: each evaluates an expression that gives a std::expected and, on
// failure, returns its error from the enclosing function (which returns a std::expected of the
// same error type).

// On success binds the value to a new variable `name`.
#define TANDREL_TRY_ASSIGN(name, expression)                                      \
    auto name##Result_ = (expression);                                            \
    if (!name##Result_) return std::unexpected(std::move(name##Result_.error())); \
    auto name = std::move(*name##Result_)

// On success moves the value into `target`, an existing variable or member.
#define TANDREL_TRY_SET(target, expression)                                   \
    do {                                                                      \
        auto tandrelResult_ = (expression);                                   \
        if (!tandrelResult_) return std::unexpected(std::move(tandrelResult_.error())); \
        (target) = std::move(*tandrelResult_);                                \
    } while (false)

// Discards the value (or the nothing of std::expected<void, E>) on success.
#define TANDREL_TRY(expression)                                                           \
    do {                                                                                  \
        auto tandrelResult_ = (expression);                                               \
        if (!tandrelResult_) return std::unexpected(std::move(tandrelResult_.error()));   \
    } while (false)
