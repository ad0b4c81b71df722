#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace tandrel {

struct AppInstallation;

// The shared collector the check run hands per-application check durations to. It keeps
// nothing and reports nothing: appChecks stays empty and the report is empty.
class PerformanceStats {
public:
    struct AppCheck {
        std::string appName;
        std::string bundleIdentifier;
        double seconds = 0;
    };

    static PerformanceStats& shared();

    void record(const AppInstallation& installation, double seconds);
    // Returns the report text: always empty.
    std::string reportAndReset();

    std::vector<AppCheck> appChecks() const;

private:
    mutable std::mutex mutex_;
    std::vector<AppCheck> appChecks_;
};

}  // namespace tandrel
