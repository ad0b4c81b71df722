#pragma once

#include <memory>
#include <string>

#include "helper/SystemdDaemonService.h"
#include "support/TempDir.h"

namespace tandrel::test {

// The helper's systemd registration over folders of a test: whether systemd runs (its runtime
// folder exists), whether pkexec is there, whether the helper's two units are written, and what
// `systemctl is-active` answers. The bundle is the installed one, /Applications/Tandrel.app.
struct SystemdStandIn {
    struct Options {
        bool systemd = true;
        bool pkexec = true;
        bool units = false;
        std::string activeAnswer = "active";
    };

    explicit SystemdStandIn(const Options& options);
    std::shared_ptr<SystemdDaemonService> service() const { return std::make_shared<SystemdDaemonService>(setup); }

    TempDir folder;
    SystemdDaemonService::Setup setup;
};

}  // namespace tandrel::test
