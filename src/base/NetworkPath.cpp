/*
 * Reads the kernel's IPv4 and IPv6 route tables as text on each call and keeps nothing between
 * calls. The IPv6 table is read only when the IPv4 one yields no default route.
 */
#include "base/NetworkPath.h"

#include <fstream>
#include <sstream>
#include <string>

namespace tandrel {

namespace {

constexpr unsigned long kRouteUp = 0x1;  // RTF_UP

// Text that does not parse or overflows gives 0, which has no up bit, so that route is passed
// over.
unsigned long hexFlags(const std::string& text) {
    try {
        return std::stoul(text, nullptr, 16);
    } catch (...) {
        return 0;
    }
}

bool ipv4DefaultRoute() {
    std::ifstream routes("/proc/net/route");
    std::string line;
    std::getline(routes, line);  // heading
    while (std::getline(routes, line)) {
        std::istringstream fields(line);
        std::string iface, destination, gateway, flags, refCount, use, metric, mask;
        if (!(fields >> iface >> destination >> gateway >> flags >> refCount >> use >> metric >> mask)) continue;
        if (iface == "lo" || destination != "00000000" || mask != "00000000") continue;
        if (hexFlags(flags) & kRouteUp) return true;
    }
    return false;
}

bool ipv6DefaultRoute() {
    std::ifstream routes("/proc/net/ipv6_route");
    std::string line;
    while (std::getline(routes, line)) {
        std::istringstream fields(line);
        std::string destination, prefix, source, sourcePrefix, nextHop, metric, refCount, use, flags, iface;
        if (!(fields >> destination >> prefix >> source >> sourcePrefix >> nextHop >> metric >> refCount >> use >>
              flags >> iface))
            continue;
        // Here the prefix is a length in hex, so 32 zero digits with "00" mean ::/0.
        if (iface == "lo" || destination != std::string(32, '0') || prefix != "00") continue;
        if (hexFlags(flags) & kRouteUp) return true;
    }
    return false;
}

}  // namespace

bool hasDefaultRoute() { return ipv4DefaultRoute() || ipv6DefaultRoute(); }

}  // namespace tandrel
