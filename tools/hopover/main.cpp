// com.tandrel.pro.Hopover: the self-update relauncher. Its exit status is its answer.
#include <exception>
#include <string>
#include <vector>

#include "Hopover.h"
#include "platform/CodeLoadingSettings.h"

int main(int argc, char** argv) {
    // Before anything else: the relauncher loads code only from its bundle and the system.
    argc = tandrel::startWithoutCodeLoadingSettings(argc, argv);
    try {
        std::vector<std::string> arguments(argv, argv + argc);
        return static_cast<int>(tandrel::Hopover::main(arguments));
    } catch (const std::exception&) {
        // A fault past the hand-over was already rolled back inside; the relauncher never aborts.
        return static_cast<int>(tandrel::RelauncherExit::invalidArguments);
    }
}
