#pragma once

#include <mutex>
#include <optional>
#include <stop_token>

#include "base/SingleFlight.h"

namespace tandrel {

class Clock;

// Whether names can be looked up on this machine at all, as opposed to one name being broken.
//
// A failed look-up alone cannot tell the two apart: a working resolver answers "server failure"
// for a lame delegation and "refused" by its own policy, and a forwarder whose upstream is gone
// (a home router, a local dnsmasq or 127.0.0.53 stub) answers exactly the same for every name.
// So a control question is asked that only a working resolver can answer: a fresh random name in
// the root zone. A resolver that reaches the internet answers "no such name" (or, rewriting
// missing names, an address); a forwarder without upstream answers "refused" or "server
// failure", or nothing at all.
//
// The question goes to every name server of /etc/resolv.conf the way the resolver would ask it:
// over UDP, or TCP with `use-vc`; IPv4 and IPv6 servers; `rotate` choosing the first server;
// each server waited for as the resolver waits (the configured `timeout` for the first, the
// resolver's own share of it for the others), in `attempts` rounds. A server that refuses, fails
// or cannot be reached is not asked again.
class NameLookupCheck {
public:
    // How long a verdict is believed, on the check's clock.
    static constexpr double kVerdictHoldSeconds = 10;

    // The clock the verdict is held on; null: the real monotonic clock.
    explicit NameLookupCheck(const Clock* clock = nullptr);

    // True when names can be looked up here; none when `stop` was requested first. A verdict
    // reached within the hold is given again without asking; callers arriving while the question
    // is out share its answer.
    std::optional<bool> namesResolve(std::stop_token stop);

    // Drops the held verdict: a name has just been looked up, so the next failure asks afresh.
    void forget();

    // One control question to the configured name servers, held nowhere. None when stopped.
    static std::optional<bool> ask(std::stop_token stop);

private:
    const Clock* clock_;
    std::mutex mutex_;
    std::optional<bool> verdict_;
    double verdictAt_ = 0;
    SingleFlightTask<std::optional<bool>> question_;
};

}  // namespace tandrel
