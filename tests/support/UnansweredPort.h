#pragma once

#include <string>
#include <vector>

namespace tandrel::test {

// A port on 127.0.0.1 whose listener never accepts and whose queue is already full, so the
// kernel drops every further connection attempt: a connect to it neither succeeds nor fails, it
// waits until the caller's own limit ends it (a server behind a network that is down).
class UnansweredPort {
public:
    UnansweredPort();
    ~UnansweredPort();
    UnansweredPort(const UnansweredPort&) = delete;
    UnansweredPort& operator=(const UnansweredPort&) = delete;

    int port() const { return port_; }
    // A connect-to entry that sends `host` on port 443 here.
    std::string connectTo(const std::string& host) const;

private:
    int listener_ = -1;
    int port_ = 0;
    std::vector<int> fillers_;
};

}  // namespace tandrel::test
