/*
 * Checks how facts about the host become an architecture context, and how that context travels
 * through JSON. Facts are passed in as plain values, so one machine can play several hosts;
 * calling current() without them describes the machine running the test. Decoding is strict at
 * each level, down to the nested version.
 */
#include "model/ArchitectureContext.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/Json.h"

namespace tandrel {
namespace {

// Lets the tests decode records and single values through one call. Only records go through
// decodeRecord; a bare value such as an architecture needs a reader, so an empty object serves as
// its holder and the value is handed over separately.
template <class T>
std::expected<T, JsonError> decode(const nlohmann::json& json) {
    if constexpr (JsonDecodableRecord<T>) {
        return decodeRecord<T>(json, DateEncoding::secondsSince2001);
    } else {
        static const nlohmann::json holder = nlohmann::json::object();
        return JsonReader::of(holder)->decodeValue<T>(json, "");
    }
}

TEST(ArchitectureContext, BuiltFromInjectedHostFacts) {
    struct Case {
        HostArchitectureFacts facts;
        CPUArchitecture host;
        bool rosetta;
        OSVersionInfo os;
    };
    // The last two rows are the fallbacks: an unknown machine name counts as x86_64, and an
    // unreadable version becomes 14.5.0. Missing version parts become zero, so "13" gives 13.0.0.
    const Case cases[] = {
        {{"arm64", true, "15.0.1"}, CPUArchitecture::arm64, true, {15, 0, 1}},
        {{"arm64", false, "14.5"}, CPUArchitecture::arm64, false, {14, 5, 0}},
        {{"x86_64", false, "13"}, CPUArchitecture::x86_64, false, {13, 0, 0}},
        {{"riscv64", false, "12.7.6"}, CPUArchitecture::x86_64, false, {12, 7, 6}},
        {{"x86_64", false, "not a version"}, CPUArchitecture::x86_64, false, {14, 5, 0}},
    };
    for (const auto& c : cases) {
        const auto context = ArchitectureContext::current(c.facts);
        EXPECT_EQ(context.hostArch, c.host) << c.facts.machineArchitecture;
        EXPECT_EQ(context.preferredArch, c.host) << c.facts.machineArchitecture;
        // The process architecture does not follow the injected facts: it equals what current()
        // reports without them, even in the rows that name another machine.
        EXPECT_EQ(context.processArch, ArchitectureContext::current().processArch);
        EXPECT_EQ(context.isRosetta, c.rosetta);
        EXPECT_TRUE(context.supportsUniversal2);
        EXPECT_EQ(context.osVersion, c.os) << c.facts.macOSVersion;
    }

    const auto here = ArchitectureContext::current();
    EXPECT_FALSE(here.isRosetta);
    EXPECT_EQ(here.preferredArch, here.hostArch);
    // Nothing runs translated here: the process runs as the machine's architecture (an x86_64
    // build on an x86_64 machine is not reported as arm64).
    EXPECT_EQ(here.processArch, here.hostArch);
}

TEST(ArchitectureContext, EncodesAndDecodesStrictly) {
    // The facts leave processArch as it is on the machine running the test, so it is set by hand
    // below; otherwise the expected text would differ from one machine to another.
    auto context = ArchitectureContext::current({"arm64", true, "15.0.1"});
    context.processArch = CPUArchitecture::arm64;  // as a translated arm64 build would be
    const std::string expected =
        R"({"hostArch":"arm64","isRosetta":true,"osVersion":{"major":15,"minor":0,"patch":1},)"
        R"("preferredArch":"arm64","processArch":"arm64","supportsUniversal2":true})";
    EXPECT_EQ(encodeRecord(context, DateEncoding::secondsSince2001).dump(), expected);
    EXPECT_EQ(decode<ArchitectureContext>(nlohmann::json::parse(expected)), context);

    // Parses the expected text afresh for each change, so every check below sees exactly one
    // defect.
    auto failsWith = [&](auto change) {
        auto json = nlohmann::json::parse(expected);
        change(json);
        auto result = decode<ArchitectureContext>(json);
        return !result.has_value();
    };
    EXPECT_TRUE(failsWith([](auto& j) { j["hostArch"] = "arm64e"; }));
    EXPECT_TRUE(failsWith([](auto& j) { j["preferredArch"] = "X86_64"; }));
    EXPECT_TRUE(failsWith([](auto& j) { j.erase("supportsUniversal2"); }));
    EXPECT_TRUE(failsWith([](auto& j) { j["isRosetta"] = 1; }));
    EXPECT_TRUE(failsWith([](auto& j) { j["osVersion"].erase("patch"); }));
    EXPECT_TRUE(failsWith([](auto& j) { j["osVersion"]["minor"] = "0"; }));

    auto otherPatch = context;
    otherPatch.osVersion.patch = 2;
    EXPECT_NE(otherPatch, context);
}

TEST(ArchitectureContext, ArchitectureAndVersionValues) {
    EXPECT_EQ(cpuArchitectureFromRaw("arm64"), CPUArchitecture::arm64);
    EXPECT_EQ(cpuArchitectureFromRaw("x86_64"), CPUArchitecture::x86_64);
    for (const char* text : {"arm64e", "ARM64", "x86-64", "", " arm64"}) {
        EXPECT_EQ(cpuArchitectureFromRaw(text), std::nullopt) << text;
        EXPECT_FALSE(decode<CPUArchitecture>(text).has_value()) << text;
    }
    EXPECT_EQ(JsonWriter().encodeValue(CPUArchitecture::x86_64).dump(), R"("x86_64")");
    // The JSON type is right and only the name is unknown, which is reported as corrupted data.
    EXPECT_EQ(decode<CPUArchitecture>("arm64e").error().kind, JsonError::Kind::dataCorrupted);

    EXPECT_EQ((OSVersionInfo{15, 0, 1}).description(), "15.0.1");
    EXPECT_EQ((OSVersionInfo{14, 0, 0}).description(), "14.0.0");
    EXPECT_EQ(decode<OSVersionInfo>(nlohmann::json::parse(R"({"major":14,"minor":5,"patch":0})")),
              (OSVersionInfo{14, 5, 0}));
    // A missing patch is an error here, although reading the version text "14.5" fills it with
    // zero.
    EXPECT_FALSE(decode<OSVersionInfo>(nlohmann::json::parse(R"({"major":14,"minor":5})")).has_value());
}

}  // namespace
}  // namespace tandrel
