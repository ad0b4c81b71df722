#pragma once

#include <expected>
#include <map>
#include <string>
#include <vector>

#include "base/JsonError.h"
#include "base/Uuid.h"
#include "model/AppInstallation.h"
#include "model/AppUpdateInfo.h"
#include "model/ArchitectureContext.h"
#include "model/UpdatePlan.h"

namespace tandrel {

// Why one application's update went the way it did: the chosen source, the architecture decision,
// the selected artifact and any proposed architecture migration, one step each. Read as text, one
// "Trace " line per step. Built when an update is prepared, from the installation, the candidate and
// its update plan.
struct UpdateTrace {
    struct Step {
        std::string name;
        std::string message;
        std::map<std::string, std::string> metadata;

        bool operator==(const Step&) const = default;

        void toJson(JsonWriter& writer) const;
        static std::expected<Step, JsonError> fromJson(const JsonReader& reader);
    };

    Uuid appId;
    std::string appName;
    std::string bundleIdentifier;
    double generatedAt = 0;  // seconds since 1970
    std::vector<Step> steps;

    bool operator==(const UpdateTrace&) const = default;

    // The steps "source", "architecture", then "artifact" when the plan selected one and
    // "migration" when it proposes one. The installed architectures come from the installation's
    // identity (built from the bundle on disk when it has none). generatedAt is the current time.
    static UpdateTrace build(const AppInstallation& installation, const AppUpdateInfo& info, const UpdatePlan& plan,
                             const ArchitectureContext& architectureContext);

    // One line per step, in step order: "Trace " + name + " | " + message, then " | " and the
    // metadata as key=value pairs sorted by key and joined by spaces when there is any. Every
    // text is redacted and has its newlines made spaces.
    std::vector<std::string> logLines() const;

    void toJson(JsonWriter& writer) const;
    static std::expected<UpdateTrace, JsonError> fromJson(const JsonReader& reader);
};

}  // namespace tandrel
