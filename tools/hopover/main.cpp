// com.tandrel.pro.Hopover: the self-update relauncher. Its exit status is its answer.
#include <string>
#include <vector>

#include "Hopover.h"
#include "platform/CodeLoadingSettings.h"

int main(int argc, char** argv) {
    // Before anything else: the relauncher loads code only from its bundle and the system.
    argc = tandrel::startWithoutCodeLoadingSettings(argc, argv);
    std::vector<std::string> arguments(argv, argv + argc);
    return static_cast<int>(tandrel::Hopover::main(arguments));
}
