#pragma once

#include <string_view>

namespace tandrel {

// How staging hands the ZIP expander (the ditto stand-in, which runs unzip) the size of the
// largest member it validated, in decimal bytes, in the expander's environment: the expander then
// writes no file larger than that, the kernel refusing each write past it (the file-size limit of
// the process that writes), so an archive whose data inflates past what its headers declare is
// cut off while it is written, not found out afterwards. Without the variable the expander writes
// with the limits it was started with.
inline constexpr std::string_view kExpanderFileSizeLimitVariable = "TANDREL_DITTO_FILE_SIZE_LIMIT";

}  // namespace tandrel
