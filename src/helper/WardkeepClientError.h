/*
 * Holds one failure of an exchange with the helper as a plain value: a kind and a flat set of
 * payload fields, of which each kind fills only its own. The static factories build it and leave
 * the remaining fields at zero or empty.
 */
#pragma once

#include <cstdint>
#include <string>

namespace tandrel {

// The factories fill this aggregate by position, so the field order is part of their contract:
// swapping expected and actual would still compile but exchange the two numbers.
struct WardkeepClientError {
    enum class Kind {
        authorizationFailed,   // status
        blessingFailed,        // message
        connectionFailed,      // message
        remoteError,           // message
        commandFailed,         // status (exit code), message (standard error)
        incompatibleProtocol,  // expected, actual
    };
    Kind kind = Kind::connectionFailed;
    std::int32_t status = 0;
    std::string message;
    std::int64_t expected = 0;
    std::int64_t actual = 0;

    static WardkeepClientError authorizationFailed(std::int32_t status) { return {Kind::authorizationFailed, status, {}, 0, 0}; }
    static WardkeepClientError blessingFailed(std::string message) { return {Kind::blessingFailed, 0, std::move(message), 0, 0}; }
    static WardkeepClientError connectionFailed(std::string message) { return {Kind::connectionFailed, 0, std::move(message), 0, 0}; }
    static WardkeepClientError remoteError(std::string message) { return {Kind::remoteError, 0, std::move(message), 0, 0}; }
    static WardkeepClientError commandFailed(std::int32_t exitCode, std::string standardError) {
        return {Kind::commandFailed, exitCode, std::move(standardError), 0, 0};
    }
    static WardkeepClientError incompatibleProtocol(std::int64_t expected, std::int64_t actual) {
        return {Kind::incompatibleProtocol, 0, {}, expected, actual};
    }

    // The user-facing sentence.
    std::string description() const;
    // Compares the unused fields too, which works because the factories reset them.
    bool operator==(const WardkeepClientError&) const = default;
};

}  // namespace tandrel
