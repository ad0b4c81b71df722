#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tandrel::test {

// What a container, a chroot or a sandbox may refuse, asked the way a test will use it: the
// command the test runs (a launcher such as `unshare --mount --propagation private`) is run once
// with /bin/true in place of the test's program, as the user the test runs it as. The answer is
// why it failed (the command's own message), or nothing when it works here.
std::optional<std::string> refusalOf(const std::vector<std::string>& launcher,
                                     std::optional<std::pair<uid_t, gid_t>> asUser = std::nullopt);

// A mount namespace of the test's own whose mounts do not reach the machine's: what
// `unshare --mount --propagation private` makes. A chroot whose / is no mount point refuses it.
std::optional<std::string> privateMountNamespaceRefusal();

}  // namespace tandrel::test
