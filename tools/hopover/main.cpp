// com.tandrel.pro.Hopover: the self-update relauncher. Its exit status is its answer.
#include <string>
#include <vector>

#include "Hopover.h"

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv, argv + argc);
    return static_cast<int>(tandrel::Hopover::main(arguments));
}
