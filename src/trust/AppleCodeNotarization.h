#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/CodeSigningAnchors.h"
#include "platform/NotarizationOracle.h"

namespace tandrel {

class ProcessRunning;

// Whether code is notarized, as one inspection answers it.
struct AppleCodeNotarizationInspectionResult {
    enum class Case { unavailable, notarized, notNotarized, revoked };
    Case kind = Case::notNotarized;
    std::int32_t status = 0;  // unavailable

    static AppleCodeNotarizationInspectionResult of(Case kind, std::int32_t status = 0) {
        AppleCodeNotarizationInspectionResult result;
        result.kind = kind;
        result.status = status;
        return result;
    }
    bool operator==(const AppleCodeNotarizationInspectionResult&) const = default;
};

class AppleCodeNotarizationRequirementInspecting {
public:
    virtual ~AppleCodeNotarizationRequirementInspecting() = default;
    virtual AppleCodeNotarizationInspectionResult inspect(const std::filesystem::path& code) const = 0;
};

class GatekeeperNotarizationAssessing {
public:
    virtual ~GatekeeperNotarizationAssessing() = default;
    virtual AppleCodeNotarizationInspectionResult assess(const std::filesystem::path& code) const = 0;
};

class AppleCodeNotarizationInspecting {
public:
    virtual ~AppleCodeNotarizationInspecting() = default;
    virtual AppleCodeNotarizationInspectionResult inspect(const std::filesystem::path& code) const = 0;
};

// The "notarized" requirement checked with the strict flags; the requirement's answer comes
// from the oracle: 0 notarized, -66992 revoked, -67050 not notarized, any other status
// unavailable.
class SecurityAppleCodeNotarizationRequirementInspector final : public AppleCodeNotarizationRequirementInspecting {
public:
    SecurityAppleCodeNotarizationRequirementInspector(std::shared_ptr<const NotarizationOracle> oracle, CodeSigningAnchors anchors)
        : oracle_(std::move(oracle)), anchors_(std::move(anchors)) {}
    AppleCodeNotarizationInspectionResult inspect(const std::filesystem::path& code) const override;

private:
    std::shared_ptr<const NotarizationOracle> oracle_;
    CodeSigningAnchors anchors_;
};

// The assessment tool's role: a configured executable, run through the process runner as
// "<tool> --assess --type execute --verbose=2 -- <path>". Exit status 0 with "source=notarized
// developer id" in its output (either stream, any letter case) is notarized; anything else not
// notarized. A launch failure, or a run ended at the time-out, is unavailable (the launch error
// number, or ETIMEDOUT).
class ProcessGatekeeperNotarizationAssessor final : public GatekeeperNotarizationAssessing {
public:
    ProcessGatekeeperNotarizationAssessor(std::shared_ptr<ProcessRunning> runner, std::filesystem::path tool,
                                          double timeoutSeconds = 60)
        : runner_(std::move(runner)), tool_(std::move(tool)), timeoutSeconds_(timeoutSeconds) {}
    AppleCodeNotarizationInspectionResult assess(const std::filesystem::path& code) const override;

private:
    std::shared_ptr<ProcessRunning> runner_;
    std::filesystem::path tool_;
    double timeoutSeconds_;
};

// The requirement's answer, with the assessment asked only when that answer is notNotarized.
class SecurityAppleCodeNotarizationInspector final : public AppleCodeNotarizationInspecting {
public:
    SecurityAppleCodeNotarizationInspector(std::shared_ptr<const AppleCodeNotarizationRequirementInspecting> requirement,
                                           std::shared_ptr<const GatekeeperNotarizationAssessing> gatekeeper)
        : requirement_(std::move(requirement)), gatekeeper_(std::move(gatekeeper)) {}
    AppleCodeNotarizationInspectionResult inspect(const std::filesystem::path& code) const override;

private:
    std::shared_ptr<const AppleCodeNotarizationRequirementInspecting> requirement_;
    std::shared_ptr<const GatekeeperNotarizationAssessing> gatekeeper_;
};

}  // namespace tandrel
