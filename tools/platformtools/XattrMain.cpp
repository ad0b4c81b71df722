// The xattr tool on its own (see Xattr.cpp).

#include <string>
#include <vector>

namespace tandrel::platformtools {
int xattr(const std::vector<std::string>& arguments);
}

int main(int argc, char** argv) {
    return tandrel::platformtools::xattr(std::vector<std::string>(argv + 1, argv + argc));
}
