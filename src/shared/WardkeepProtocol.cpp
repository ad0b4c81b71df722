/*
 * Carries helper calls over a Unix stream socket as JSON bodies, framed by a four-byte length. A
 * request is encoded to a body, written as a frame, read back as a body and decoded; a reply takes
 * the same path the other way. A reply does not name its method, so the receiver matches it to its
 * request by id and supplies the method to decode it. The encoders, the decoders, the selector
 * table and the argument counts describe the same messages and have to change together.
 */
#include "shared/WardkeepProtocol.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/Json.h"

namespace tandrel {

// An unset, empty or relative value is ignored, so a configured path does not depend on the
// current folder.
std::optional<std::string> configuredWardkeepSocketPath() {
    if (const char* configured = std::getenv(kWardkeepSocketVariable); configured && configured[0] == '/')
        return std::string(configured);
    return std::nullopt;
}

namespace {

// The single source for both directions of the selector lookup. These strings go over the wire, so
// both ends need the same spelling. The array size is written out and has to grow with the table.
constexpr std::array<std::pair<WardkeepMethod, std::string_view>, 7> kSelectors{{
    {WardkeepMethod::getVersion, "getVersionWithReply:"},
    {WardkeepMethod::getApplicationBundleProtocolVersion, "getApplicationBundleProtocolVersionWithReply:"},
    {WardkeepMethod::runCommand, "runCommandWithToolPath:arguments:reply:"},
    {WardkeepMethod::runCommandWithCommandID, "runCommandWithCommandID:toolPath:arguments:reply:"},
    {WardkeepMethod::cancelCommand, "cancelCommandWithCommandID:reply:"},
    {WardkeepMethod::installVerifiedPackage,
     "installVerifiedPackageWithPackagePath:expectedSHA256:expectedByteCount:expectedTeamIdentifier:reply:"},
    {WardkeepMethod::performApplicationBundleMutation, "performApplicationBundleMutationWithRequestData:reply:"},
}};

// The error number stays 0 because no system call failed.
WardkeepWireError malformed(std::string detail) {
    return WardkeepWireError{WardkeepWireError::Kind::malformed, 0, std::move(detail)};
}

// Refuses anything but an object at the top level, which lets the callers look members up by name
// without checking the type again.
std::expected<nlohmann::json, WardkeepWireError> parseBody(std::string_view body) {
    auto parsed = parseJson(body, kWardkeepMaxMessageBytes);
    if (!parsed) return std::unexpected(malformed(parsed.error().description()));
    if (!parsed->is_object()) return std::unexpected(malformed("the message is not a JSON object"));
    return std::move(*parsed);
}

std::expected<std::string, WardkeepWireError> encodeBody(const nlohmann::json& value) {
    auto text = encodeJson(value);
    if (!text) return std::unexpected(malformed(text.error().description()));
    // The limit is checked on the encoded text, because escaping can make it longer than the
    // strings it came from: a quotation mark takes two bytes.
    if (text->size() > kWardkeepMaxMessageBytes) {
        return std::unexpected(WardkeepWireError{WardkeepWireError::Kind::tooLarge, 0, "the message is too large"});
    }
    return std::move(*text);
}

// Typed member reads that report the member's name instead of throwing.
class Members {
public:
    // Keeps a reference, not a copy: the parsed message must outlive this reader, as it does in
    // the decoders, where it is a local variable declared earlier.
    explicit Members(const nlohmann::json& object) : object_(object) {}

    // On failure the result is an empty string that looks like a real value, so a decoder has to
    // ask missing() before it hands anything on. The other readers work the same way with 0, false
    // or an empty list.
    std::string text(const char* key) {
        auto found = object_.find(key);
        if (found == object_.end() || !found->is_string()) return fail(key), std::string();
        return found->get<std::string>();
    }
    std::int64_t integer(const char* key) {
        auto found = object_.find(key);
        if (found == object_.end() || !(found->is_number_integer())) return fail(key), 0;
        // The JSON library keeps non-negative numbers as unsigned, and converting one above the
        // signed maximum would change its value: 9223372036854775808 would turn negative. Such a
        // number is reported as invalid.
        if (found->is_number_unsigned() && found->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
            return fail(key), 0;
        }
        return found->get<std::int64_t>();
    }
    std::int32_t int32(const char* key) {
        const std::int64_t value = integer(key);
        // Refuses a number that the cast would alter, such as 2147483648. If integer() has already
        // failed, its 0 passes this test and the failure stays recorded.
        if (value < INT32_MIN || value > INT32_MAX) return fail(key), 0;
        return static_cast<std::int32_t>(value);
    }
    bool boolean(const char* key) {
        auto found = object_.find(key);
        if (found == object_.end() || !found->is_boolean()) return fail(key), false;
        return found->get<bool>();
    }
    // An empty array is valid. One item that is not a string fails the whole list, so a command
    // cannot run with an argument silently dropped.
    std::vector<std::string> texts(const char* key) {
        std::vector<std::string> values;
        auto found = object_.find(key);
        if (found == object_.end() || !found->is_array()) return fail(key), values;
        for (const auto& item : *found) {
            if (!item.is_string()) return fail(key), std::vector<std::string>();
            values.push_back(item.get<std::string>());
        }
        return values;
    }
    const std::optional<std::string>& missing() const { return missing_; }

private:
    // Keeps the first failure only, so the message names the earliest bad member in reading order.
    void fail(const char* key) {
        if (!missing_) missing_ = std::string("missing or invalid member \"") + key + "\"";
    }
    const nlohmann::json& object_;
    std::optional<std::string> missing_;
};

// Only a non-negative integer literal is accepted; -1, 1.0 and "1" are refused.
std::expected<std::uint64_t, WardkeepWireError> readId(const nlohmann::json& object) {
    auto found = object.find("id");
    if (found == object.end() || !found->is_number_unsigned()) {
        return std::unexpected(malformed("missing or invalid member \"id\""));
    }
    return found->get<std::uint64_t>();
}

// How many members the arguments object of a method must have. decodeWardkeepRequest compares this
// with the actual size to detect extras, so the number has to equal the members it reads for that
// method.
std::size_t argumentCount(WardkeepMethod method) {
    switch (method) {
        case WardkeepMethod::getVersion:
        case WardkeepMethod::getApplicationBundleProtocolVersion: return 0;
        case WardkeepMethod::runCommand: return 2;
        case WardkeepMethod::runCommandWithCommandID: return 3;
        case WardkeepMethod::cancelCommand: return 1;
        case WardkeepMethod::installVerifiedPackage: return 4;
        case WardkeepMethod::performApplicationBundleMutation: return 1;
    }
    return 0;
}

}  // namespace

// Gives an empty view for a value that is not in the table.
std::string_view wardkeepMethodSelector(WardkeepMethod method) {
    for (const auto& [candidate, selector] : kSelectors) {
        if (candidate == method) return selector;
    }
    return {};
}

std::optional<WardkeepMethod> wardkeepMethodFromSelector(std::string_view selector) {
    for (const auto& [method, candidate] : kSelectors) {
        if (candidate == selector) return method;
    }
    return std::nullopt;
}

std::string WardkeepWireError::description() const {
    switch (kind) {
        case Kind::closed: return "The helper connection was closed.";
        case Kind::ioFailed:
            // An ioFailed error with number 0 comes from readExactly and means the stream ended
            // part way, so there is no system error text to show.
            return errorNumber != 0 ? std::string("The helper connection failed: ") + std::strerror(errorNumber)
                                    : std::string("The helper connection ended inside a message.");
        case Kind::tooLarge: return "A helper message exceeded the size limit.";
        case Kind::malformed: return "A helper message was malformed: " + detail;
    }
    return "The helper connection failed.";
}

// Only the fields that belong to the method are sent; whatever else is set in the request is left
// out. This matters because the decoder refuses members it does not expect.
std::expected<std::string, WardkeepWireError> encodeWardkeepRequest(const WardkeepRequest& request) {
    nlohmann::json arguments = nlohmann::json::object();
    switch (request.method) {
        case WardkeepMethod::getVersion:
        case WardkeepMethod::getApplicationBundleProtocolVersion: break;
        case WardkeepMethod::runCommandWithCommandID:
            arguments["commandID"] = request.commandID;
            // The variant with a command ID carries the same tool path and arguments as the plain
            // one, plus the ID.
            [[fallthrough]];
        case WardkeepMethod::runCommand:
            arguments["toolPath"] = request.toolPath;
            arguments["arguments"] = request.arguments;
            break;
        case WardkeepMethod::cancelCommand: arguments["commandID"] = request.commandID; break;
        case WardkeepMethod::installVerifiedPackage:
            arguments["packagePath"] = request.packagePath;
            arguments["expectedSHA256"] = request.expectedSHA256;
            arguments["expectedByteCount"] = request.expectedByteCount;
            arguments["expectedTeamIdentifier"] = request.expectedTeamIdentifier;
            break;
        case WardkeepMethod::performApplicationBundleMutation: arguments["requestData"] = request.requestData; break;
    }
    nlohmann::json object{{"id", request.id},
                          {"method", std::string(wardkeepMethodSelector(request.method))},
                          {"arguments", std::move(arguments)}};
    return encodeBody(object);
}

// Strict by design of its checks: the envelope comes first, then the method, then the members that
// method needs, and finally a test for extras. The request is returned only after all of them
// pass.
std::expected<WardkeepRequest, WardkeepWireError> decodeWardkeepRequest(std::string_view body) {
    auto object = parseBody(body);
    if (!object) return std::unexpected(object.error());
    auto id = readId(*object);
    if (!id) return std::unexpected(id.error());
    WardkeepRequest request;
    request.id = *id;
    auto selector = object->find("method");
    if (selector == object->end() || !selector->is_string()) return std::unexpected(malformed("missing method"));
    auto method = wardkeepMethodFromSelector(selector->get<std::string>());
    // The method has to be known before the arguments are read, since it decides which members are
    // expected.
    if (!method) return std::unexpected(malformed("unknown method " + selector->get<std::string>()));
    request.method = *method;
    auto argumentsFound = object->find("arguments");
    if (argumentsFound == object->end() || !argumentsFound->is_object()) {
        return std::unexpected(malformed("missing arguments"));
    }
    // From here the reads do not stop at a failure; they record it and go on, and one check after
    // the switch covers them all.
    Members members(*argumentsFound);
    switch (request.method) {
        case WardkeepMethod::getVersion:
        case WardkeepMethod::getApplicationBundleProtocolVersion: break;
        case WardkeepMethod::runCommandWithCommandID:
            request.commandID = members.text("commandID");
            [[fallthrough]];
        case WardkeepMethod::runCommand:
            request.toolPath = members.text("toolPath");
            request.arguments = members.texts("arguments");
            break;
        case WardkeepMethod::cancelCommand: request.commandID = members.text("commandID"); break;
        case WardkeepMethod::installVerifiedPackage:
            request.packagePath = members.text("packagePath");
            request.expectedSHA256 = members.text("expectedSHA256");
            request.expectedByteCount = members.integer("expectedByteCount");
            request.expectedTeamIdentifier = members.text("expectedTeamIdentifier");
            break;
        case WardkeepMethod::performApplicationBundleMutation: request.requestData = members.text("requestData"); break;
    }
    // Must come before the size tests: once the expected members are known to be present, an equal
    // count proves that there are no others. A runCommand with "toolPath", "arguments" and
    // "commandID" has 3 members where 2 are allowed and is refused.
    if (members.missing()) return std::unexpected(malformed(*members.missing()));
    // The three are "id", "method" and "arguments", all found above.
    if (object->size() != 3) return std::unexpected(malformed("unknown member in the request"));
    // Every member of the method was read above; any further member is unknown.
    if (argumentsFound->size() != argumentCount(request.method))
        return std::unexpected(malformed("unknown member in the arguments"));
    return request;
}

// The method has to be the one of the request being answered, since it selects the members and the
// reply does not carry it.
std::expected<std::string, WardkeepWireError> encodeWardkeepReply(WardkeepMethod method, const WardkeepReply& reply) {
    nlohmann::json values = nlohmann::json::object();
    switch (method) {
        case WardkeepMethod::getVersion: values["version"] = reply.version; break;
        case WardkeepMethod::getApplicationBundleProtocolVersion: values["protocolVersion"] = reply.protocolVersion; break;
        case WardkeepMethod::runCommand:
        case WardkeepMethod::runCommandWithCommandID:
            // The status field is sent as "exitCode" for commands but as "status" for packages and
            // bundle mutations; decodeWardkeepReply makes the same distinction.
            values["exitCode"] = reply.status;
            values["standardOutput"] = reply.standardOutput;
            values["standardError"] = reply.standardError;
            break;
        case WardkeepMethod::cancelCommand: values["result"] = reply.result; break;
        case WardkeepMethod::installVerifiedPackage:
            values["status"] = reply.status;
            values["text"] = reply.text;
            values["message"] = reply.message;
            break;
        case WardkeepMethod::performApplicationBundleMutation:
            values["status"] = reply.status;
            values["message"] = reply.message;
            break;
    }
    return encodeBody(nlohmann::json{{"id", reply.id}, {"reply", std::move(values)}});
}

// Reads the id alone, so that a receiver can find which request a reply belongs to, and with it
// the method that decodeWardkeepReply needs. The body is parsed again there.
std::expected<std::uint64_t, WardkeepWireError> wardkeepReplyId(std::string_view body) {
    auto object = parseBody(body);
    if (!object) return std::unexpected(object.error());
    return readId(*object);
}

// Unlike a request, a reply may hold members not known here; they are ignored. Missing or mistyped
// ones still fail. Fields that the method does not use keep their defaults.
std::expected<WardkeepReply, WardkeepWireError> decodeWardkeepReply(WardkeepMethod method, std::string_view body) {
    auto object = parseBody(body);
    if (!object) return std::unexpected(object.error());
    auto id = readId(*object);
    if (!id) return std::unexpected(id.error());
    auto valuesFound = object->find("reply");
    if (valuesFound == object->end() || !valuesFound->is_object()) return std::unexpected(malformed("missing reply"));
    WardkeepReply reply;
    reply.id = *id;
    Members members(*valuesFound);
    switch (method) {
        case WardkeepMethod::getVersion: reply.version = members.text("version"); break;
        case WardkeepMethod::getApplicationBundleProtocolVersion:
            reply.protocolVersion = members.integer("protocolVersion");
            break;
        case WardkeepMethod::runCommand:
        case WardkeepMethod::runCommandWithCommandID:
            reply.status = members.int32("exitCode");
            reply.standardOutput = members.text("standardOutput");
            reply.standardError = members.text("standardError");
            break;
        case WardkeepMethod::cancelCommand: reply.result = members.boolean("result"); break;
        case WardkeepMethod::installVerifiedPackage:
            reply.status = members.int32("status");
            reply.text = members.text("text");
            reply.message = members.text("message");
            break;
        case WardkeepMethod::performApplicationBundleMutation:
            reply.status = members.int32("status");
            reply.message = members.text("message");
            break;
    }
    // Before this check the reply may hold filler values from failed reads.
    if (members.missing()) return std::unexpected(malformed(*members.missing()));
    return reply;
}

std::expected<std::string, WardkeepWireError> encodeWardkeepFrame(std::string_view body) {
    // Checked before the cast to 32 bits, so the length written is the real one.
    if (body.size() > kWardkeepMaxMessageBytes) {
        return std::unexpected(WardkeepWireError{WardkeepWireError::Kind::tooLarge, 0, {}});
    }
    const auto length = static_cast<std::uint32_t>(body.size());
    std::string frame;
    frame.reserve(4 + body.size());
    // The length goes first, most significant byte first, and does not count its own four bytes: a
    // body of 300 bytes starts with 00 00 01 2C.
    frame.push_back(static_cast<char>((length >> 24) & 0xFF));
    frame.push_back(static_cast<char>((length >> 16) & 0xFF));
    frame.push_back(static_cast<char>((length >> 8) & 0xFF));
    frame.push_back(static_cast<char>(length & 0xFF));
    frame.append(body);
    return frame;
}

// Returns once the whole frame has been handed to the kernel. After an error part of the frame may
// already be sent, so the stream can no longer be used for another frame.
std::expected<void, WardkeepWireError> writeWardkeepFrame(int fd, std::string_view body) {
    auto encoded = encodeWardkeepFrame(body);
    if (!encoded) return std::unexpected(encoded.error());
    const std::string& frame = *encoded;
    std::size_t written = 0;
    while (written < frame.size()) {
        // A stream socket may take only part of the data, hence the loop from the first unsent
        // byte. MSG_NOSIGNAL turns a peer that has gone away into an EPIPE error instead of a
        // SIGPIPE, which would end the process by default.
        const ssize_t count = ::send(fd, frame.data() + written, frame.size() - written, MSG_NOSIGNAL);
        if (count < 0) {
            // A signal arrived before anything was sent; the same bytes are tried again.
            if (errno == EINTR) continue;
            return std::unexpected(WardkeepWireError{WardkeepWireError::Kind::ioFailed, errno, {}});
        }
        written += static_cast<std::size_t>(count);
    }
    return {};
}

namespace {

// Reads exactly `size` bytes. `atBoundary` tells an end of stream before the first byte apart.
std::expected<void, WardkeepWireError> readExactly(int fd, char* buffer, std::size_t size, bool atBoundary) {
    std::size_t done = 0;
    while (done < size) {
        // One call may deliver fewer bytes than asked for, so reading goes on behind those already
        // received.
        const ssize_t count = ::recv(fd, buffer + done, size - done, 0);
        if (count < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(WardkeepWireError{WardkeepWireError::Kind::ioFailed, errno, {}});
        }
        if (count == 0) {
            if (atBoundary && done == 0) return std::unexpected(WardkeepWireError{WardkeepWireError::Kind::closed, 0, {}});
            // The stream ended inside a message. The number 0 sets this apart from a failed system
            // call, and description() relies on it.
            return std::unexpected(WardkeepWireError{WardkeepWireError::Kind::ioFailed, 0, {}});
        }
        done += static_cast<std::size_t>(count);
    }
    return {};
}

}  // namespace

std::expected<std::string, WardkeepWireError> readWardkeepFrame(int fd, std::size_t maxBytes) {
    unsigned char header[4];
    // Only here may the stream end cleanly: no header byte read means that the peer closed between
    // messages. Ending after one to three bytes is an ioFailed error.
    if (auto read = readExactly(fd, reinterpret_cast<char*>(header), 4, true); !read) {
        return std::unexpected(read.error());
    }
    // Rebuilds the length in the byte order encodeWardkeepFrame writes. The header is unsigned
    // char so that bytes above 127 are not sign-extended.
    const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                                 (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
    // A caller can lower the limit but not raise it above the protocol's own. The body is left
    // unread on refusal, so the next bytes on the stream are not a header and the connection
    // cannot carry on.
    if (length > std::min(maxBytes, kWardkeepMaxMessageBytes)) {
        return std::unexpected(WardkeepWireError{WardkeepWireError::Kind::tooLarge, 0, {}});
    }
    // The buffer grows as data arrives, so a header that announces a large body does not reserve
    // all that memory at once. A body of 150000 bytes is read as 65536, 65536 and 18928.
    constexpr std::size_t kChunk = 64 * 1024;
    std::string body;
    // A length of 0 skips the loop and gives an empty body.
    while (body.size() < length) {
        const std::size_t done = body.size();
        const std::size_t chunk = std::min<std::size_t>(length - done, kChunk);
        body.resize(done + chunk);
        // The header has promised these bytes, so an end of stream here is an error even at the
        // start of a chunk.
        if (auto read = readExactly(fd, body.data() + done, chunk, false); !read) return std::unexpected(read.error());
    }
    return body;
}

// For a connected Unix socket the kernel reports the peer's identity as it was when the connection
// was made, so it does not depend on anything the peer sends. On failure the error is the errno
// value.
std::expected<WardkeepPeer, int> wardkeepPeerCredentials(int fd) {
    struct ucred credentials {};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::unexpected(errno);
    return WardkeepPeer{credentials.pid, credentials.uid, credentials.gid};
}

// On success the caller owns the descriptor and has to close it; on failure the result is an errno
// value and nothing stays open.
std::expected<int, int> connectWardkeepSocket(std::string_view path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for the terminating zero, hence >= and not >. An empty path is
    // refused with the same error.
    if (path.empty() || path.size() >= sizeof address.sun_path) return std::unexpected(ENAMETOOLONG);
    // The view need not end in a zero; the terminator comes from the zero-initialised address.
    std::memcpy(address.sun_path, path.data(), path.size());
    // Close-on-exec keeps the connection from passing to programs this process starts.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(errno);
    // The kernel names this process as the sender of everything written here, whichever way
    // the helper reads it: the helper takes requests only from the process it judged.
    const int passCredentials = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &passCredentials, sizeof passCredentials);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // Saved first because close may overwrite errno.
        const int error = errno;
        ::close(fd);
        return std::unexpected(error);
    }
    return fd;
}

}  // namespace tandrel
