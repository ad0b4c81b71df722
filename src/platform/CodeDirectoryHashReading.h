#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tandrel {

// Reads the code-directory hash of an installed bundle's code signature: the bundle's location in,
// the hash as lower-case hexadecimal out, or none when the bundle has no readable signature. The
// process-wide reader reads real signatures with the code-identity layer; for a bundle without
// one, fingerprints fall back to the executable's modification date.
class CodeDirectoryHashReading {
public:
    virtual ~CodeDirectoryHashReading() = default;
    // Must be cheap (it runs several times per update) and must not hash the bundle's contents.
    virtual std::optional<std::string> codeDirectoryHash(const std::filesystem::path& bundle) const = 0;
};

// A reader that never finds a signature.
class NoCodeDirectoryHashReader final : public CodeDirectoryHashReading {
public:
    std::optional<std::string> codeDirectoryHash(const std::filesystem::path&) const override { return std::nullopt; }
};

// The reader that captures use when none is passed to them. Set once by the composition root
// before any capture runs (and by tests that need another); never null.
const CodeDirectoryHashReading& defaultCodeDirectoryHashReader();
void setDefaultCodeDirectoryHashReader(std::shared_ptr<const CodeDirectoryHashReading> reader);

}  // namespace tandrel
