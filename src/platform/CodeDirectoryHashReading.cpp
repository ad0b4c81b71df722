#include "platform/CodeDirectoryHashReading.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/StaticCode.h"

namespace tandrel {

namespace {

// The cdhash of the bundle's signature as the code-identity layer reads it; none for unsigned or
// unreadable code.
class StaticCodeHashReader final : public CodeDirectoryHashReading {
public:
    std::optional<std::string> codeDirectoryHash(const std::filesystem::path& bundle) const override {
        auto code = StaticCode::createWithPath(bundle);
        if (!code) return std::nullopt;
        auto information = code->signingInformation();
        if (!information) return std::nullopt;
        return information->cdhashHex();
    }
};

// Readers once set are kept alive for the process, so a reference handed out stays valid even
// when a later call replaces the default.
std::shared_ptr<const CodeDirectoryHashReading>& slot() {
    static std::shared_ptr<const CodeDirectoryHashReading> reader = std::make_shared<StaticCodeHashReader>();
    return reader;
}

std::atomic<const CodeDirectoryHashReading*>& current() {
    static std::atomic<const CodeDirectoryHashReading*> pointer{slot().get()};
    return pointer;
}

}  // namespace

const CodeDirectoryHashReading& defaultCodeDirectoryHashReader() { return *current().load(); }

void setDefaultCodeDirectoryHashReader(std::shared_ptr<const CodeDirectoryHashReading> reader) {
    if (!reader) reader = std::make_shared<NoCodeDirectoryHashReader>();
    static std::mutex keptLock;
    static std::vector<std::shared_ptr<const CodeDirectoryHashReading>> kept;
    std::lock_guard lock(keptLock);
    kept.push_back(reader);
    current().store(reader.get());
}

}  // namespace tandrel
