/*
 * Hands out the header's version constant through a plain function.
 */
#include "CoreVersion.h"

namespace tandrel {

const char* coreVersion() { return kTandrelVersion; }

}  // namespace tandrel
