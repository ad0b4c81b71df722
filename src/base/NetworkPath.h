#pragma once

namespace tandrel {

// Whether the kernel's routing tables hold a default route that is up on an interface other than
// loopback (IPv4 or IPv6): the machine has a usable network path.
bool hasDefaultRoute();

}  // namespace tandrel
