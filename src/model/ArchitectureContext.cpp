/*
 * Turns raw facts about the machine into a typed description of its processor and macOS version,
 * and carries that description to and from JSON. The current() without arguments collects the
 * facts and passes them to the overload that maps them, where input it does not recognise falls to
 * a default. The JSON readers have no defaults: they hand back the first error met.
 */
#include "model/ArchitectureContext.h"

#include "base/Json.h"
#include "base/Text.h"
#include "platform/SystemFacts.h"

namespace tandrel {

std::string OSVersionInfo::description() const {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

std::optional<OSVersionInfo> OSVersionInfo::parse(std::string_view text) {
    const auto parts = splitNonEmpty(text, '.');
    if (parts.empty()) return std::nullopt;
    std::int64_t numbers[3] = {0, 0, 0};
    // Parts after the third are not even checked, so "14.5.1.x" reads as 14.5.1.
    for (std::size_t i = 0; i < parts.size() && i < 3; ++i) {
        auto number = parseInt64(parts[i]);
        // One bad part rejects the whole text: "14.beta" gives none, not 14.0.0.
        if (!number || *number < 0) return std::nullopt;
        numbers[i] = *number;
    }
    return OSVersionInfo{numbers[0], numbers[1], numbers[2]};
}

void OSVersionInfo::toJson(JsonWriter& writer) const {
    writer.set("major", major).set("minor", minor).set("patch", patch);
}

std::expected<OSVersionInfo, JsonError> OSVersionInfo::fromJson(const JsonReader& reader) {
    auto major = reader.required<std::int64_t>("major");
    if (!major) return std::unexpected(major.error());
    auto minor = reader.required<std::int64_t>("minor");
    if (!minor) return std::unexpected(minor.error());
    auto patch = reader.required<std::int64_t>("patch");
    if (!patch) return std::unexpected(patch.error());
    return OSVersionInfo{*major, *minor, *patch};
}

HostArchitectureFacts HostArchitectureFacts::fromSystem() {
    return {SystemFacts::machineArchitecture(), SystemFacts::isTranslated(), SystemFacts::macOSVersion()};
}

ArchitectureContext ArchitectureContext::current() { return current(HostArchitectureFacts::fromSystem()); }

ArchitectureContext ArchitectureContext::current(const HostArchitectureFacts& facts) {
    ArchitectureContext context;
    // Any name but exactly "arm64" counts as x86_64, the empty text included.
    context.hostArch = facts.machineArchitecture == "arm64" ? CPUArchitecture::arm64 : CPUArchitecture::x86_64;
    // Names the architecture this program was compiled for, not the machine's.
#if defined(__aarch64__) || defined(__arm64__)
    context.processArch = CPUArchitecture::arm64;
#else
    context.processArch = CPUArchitecture::x86_64;
#endif
    context.isRosetta = facts.isTranslated;
    // Follows the machine, not this program: an x86_64 build on an arm64 machine still prefers
    // arm64.
    context.preferredArch = context.hostArch;
    context.supportsUniversal2 = true;
    auto version = OSVersionInfo::parse(facts.macOSVersion);
    // An unreadable version falls back to the platform default, and to 0.0.0 should that not parse
    // either.
    if (!version) version = OSVersionInfo::parse(SystemFacts::defaultMacOSVersion);
    context.osVersion = version.value_or(OSVersionInfo{});
    return context;
}

void ArchitectureContext::toJson(JsonWriter& writer) const {
    writer.set("hostArch", hostArch)
        .set("processArch", processArch)
        .set("isRosetta", isRosetta)
        .set("preferredArch", preferredArch)
        .set("supportsUniversal2", supportsUniversal2)
        .set("osVersion", osVersion);
}

std::expected<ArchitectureContext, JsonError> ArchitectureContext::fromJson(const JsonReader& reader) {
    auto host = reader.required<CPUArchitecture>("hostArch");
    if (!host) return std::unexpected(host.error());
    auto process = reader.required<CPUArchitecture>("processArch");
    if (!process) return std::unexpected(process.error());
    auto rosetta = reader.required<bool>("isRosetta");
    if (!rosetta) return std::unexpected(rosetta.error());
    auto preferred = reader.required<CPUArchitecture>("preferredArch");
    if (!preferred) return std::unexpected(preferred.error());
    auto universal = reader.required<bool>("supportsUniversal2");
    if (!universal) return std::unexpected(universal.error());
    auto os = reader.required<OSVersionInfo>("osVersion");
    if (!os) return std::unexpected(os.error());
    // The values are matched to fields by position, so their order must stay that of the
    // declaration; swapping host and process would still compile.
    return ArchitectureContext{*host, *process, *rosetta, *preferred, *universal, *os};
}

}  // namespace tandrel
