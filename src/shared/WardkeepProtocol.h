#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tandrel {

// The wire protocol between the application and the privileged helper Wardkeep, shared by both
// sides. Transport: a Unix-domain stream socket; every message is one frame, a 4-byte big-endian
// length followed by that many bytes of UTF-8 JSON. Any number of exchanges may be outstanding on
// one connection; a reply names its request by `id`.
//
//   request: {"id": 7, "method": "runCommandWithToolPath:arguments:reply:",
//             "arguments": {"toolPath": "/usr/bin/true", "arguments": []}}
//   reply:   {"id": 7, "reply": {"exitCode": 0, "standardOutput": "", "standardError": ""}}
//
// Arguments and reply members by method:
//   getVersionWithReply:                         -> {"version"}
//   getApplicationBundleProtocolVersionWithReply: -> {"protocolVersion"}
//   runCommandWithToolPath:arguments:reply:      {"toolPath","arguments"}
//                                                -> {"exitCode","standardOutput","standardError"}
//   runCommandWithCommandID:toolPath:arguments:reply: {"commandID","toolPath","arguments"} -> same
//   cancelCommandWithCommandID:reply:            {"commandID"} -> {"result"}
//   installVerifiedPackageWithPackagePath:expectedSHA256:expectedByteCount:expectedTeamIdentifier:reply:
//                                                {"packagePath","expectedSHA256","expectedByteCount",
//                                                 "expectedTeamIdentifier"} -> {"status","text","message"}
//   performApplicationBundleMutationWithRequestData:reply:
//                                                {"requestData": the request's JSON text}
//                                                -> {"status","message"}

inline constexpr std::string_view kWardkeepServiceName = "com.tandrel.pro.Wardkeep";
// Where the installed helper listens (the socket systemd opens for it).
inline constexpr std::string_view kWardkeepSocketPath = "/run/tandrel/com.tandrel.pro.Wardkeep.sock";
// The helper's socket named by the environment: $TANDREL_WARDKEEP_SOCKET when it is an absolute
// path (a helper started by hand or by a test), else none. Whatever the path, the clients use only
// a socket served by root.
inline constexpr const char* kWardkeepSocketVariable = "TANDREL_WARDKEEP_SOCKET";
std::optional<std::string> configuredWardkeepSocketPath();
// The helper owns the time-out of what it runs: it ends an App Store tool run after
// kWardkeepMasRunSeconds and a verified package installation (its signature check, assessment and
// installer together) after kWardkeepPackageInstallSeconds, and replies. Its callers wait that
// long and kWardkeepReplyMarginSeconds more, so the helper's own reply ends the wait and no run
// goes on after its caller has given up.
inline constexpr double kWardkeepMasRunSeconds = 300;
inline constexpr double kWardkeepPackageInstallSeconds = 900;
inline constexpr double kWardkeepReplyMarginSeconds = 20;
// The helper's reply status when it refuses a request because it already runs as many requests of
// that user (or in all) as it takes at once; the reply's text says so. Nothing was started.
inline constexpr std::int32_t kWardkeepBusyStatus = 75;
// The helper's reply status when a verified package was rejected before the installer ran.
inline constexpr std::int32_t kVerifiedPackageAuthenticationRejectedStatus = 77;
// No frame larger than this is sent or accepted. The largest message is a reply carrying the
// output of one brew or mas command (kilobytes in practice); a frame is parsed whole, and JSON
// made of many small values costs tens of times its size once parsed, so the cap stays small.
inline constexpr std::size_t kWardkeepMaxMessageBytes = 8u * 1024u * 1024u;

enum class WardkeepMethod {
    getVersion,
    getApplicationBundleProtocolVersion,
    runCommand,
    runCommandWithCommandID,
    cancelCommand,
    installVerifiedPackage,
    performApplicationBundleMutation,
};

std::string_view wardkeepMethodSelector(WardkeepMethod method);
std::optional<WardkeepMethod> wardkeepMethodFromSelector(std::string_view selector);

// One request; only the members its method uses are written and read.
struct WardkeepRequest {
    std::uint64_t id = 0;
    WardkeepMethod method = WardkeepMethod::getVersion;
    std::string commandID;
    std::string toolPath;
    std::vector<std::string> arguments;
    std::string packagePath;
    std::string expectedSHA256;
    std::int64_t expectedByteCount = 0;
    std::string expectedTeamIdentifier;
    std::string requestData;

    bool operator==(const WardkeepRequest&) const = default;
};

// One reply; only the members of the request's method are written and read.
struct WardkeepReply {
    std::uint64_t id = 0;
    std::string version;                // getVersion
    std::int64_t protocolVersion = 0;   // getApplicationBundleProtocolVersion
    std::int32_t status = 0;            // exit code (run*) or status (install, mutation)
    std::string standardOutput;         // run*
    std::string standardError;          // run*
    std::string text;                   // install (second value)
    std::string message;                // install, mutation
    bool result = false;                // cancelCommand

    bool operator==(const WardkeepReply&) const = default;
};

struct WardkeepWireError {
    enum class Kind {
        closed,      // the peer closed the stream at a frame boundary
        ioFailed,    // read or write failed (errorNumber), or the stream ended inside a frame
        tooLarge,    // a frame over kWardkeepMaxMessageBytes
        malformed,   // not JSON, or a member missing or of the wrong type
    };
    Kind kind = Kind::malformed;
    int errorNumber = 0;
    std::string detail;

    std::string description() const;
};

std::expected<std::string, WardkeepWireError> encodeWardkeepRequest(const WardkeepRequest& request);
// Strict: the message holds exactly "id", "method" and "arguments", and the arguments exactly
// the members of the method, each of its type (an integer is never 1.0 or "1").
std::expected<WardkeepRequest, WardkeepWireError> decodeWardkeepRequest(std::string_view body);

// The reply is written for `method` (the server knows the method of the request it answers).
std::expected<std::string, WardkeepWireError> encodeWardkeepReply(WardkeepMethod method, const WardkeepReply& reply);
// The id of a reply frame, read before its method is known.
std::expected<std::uint64_t, WardkeepWireError> wardkeepReplyId(std::string_view body);
std::expected<WardkeepReply, WardkeepWireError> decodeWardkeepReply(WardkeepMethod method, std::string_view body);

// Frames on a blocking stream socket. Writes never raise SIGPIPE. A frame's buffer grows as its
// bytes arrive rather than taking the announced length up front.
std::expected<void, WardkeepWireError> writeWardkeepFrame(int fd, std::string_view body);
// The bytes of one frame: the length prefix and the body.
std::expected<std::string, WardkeepWireError> encodeWardkeepFrame(std::string_view body);
// A frame larger than `maxBytes` is refused before its body is read.
std::expected<std::string, WardkeepWireError> readWardkeepFrame(int fd, std::size_t maxBytes = kWardkeepMaxMessageBytes);

// The credentials of a connected Unix-socket peer (SO_PEERCRED); the error is an errno value.
struct WardkeepPeer {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};
std::expected<WardkeepPeer, int> wardkeepPeerCredentials(int fd);

// A stream socket (close-on-exec) connected to the Unix-domain socket at `path`; the error is an
// errno value (ENAMETOOLONG for an empty path or one that does not fit).
std::expected<int, int> connectWardkeepSocket(std::string_view path);

}  // namespace tandrel
