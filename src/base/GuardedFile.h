#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

#include "base/FileDescriptor.h"
#include "base/Files.h"

namespace tandrel {

// A file opened after guardedRead's checks, for a caller that reads it piece by piece rather than
// whole. The checks were made on the open descriptor; the size is the file's when it was opened
// (a reader still stops at its own limit, since the file may grow).
struct GuardedFile {
    FileDescriptor descriptor;
    bool regular = false;
    std::uintmax_t size = 0;
};

std::expected<GuardedFile, FileError> guardedOpen(const std::filesystem::path& path,
                                                  const GuardedReadOptions& options = {});

}  // namespace tandrel
