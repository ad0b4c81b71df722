#pragma once

#include <filesystem>

#include "base/Uuid.h"
#include "recovery/UpdateTransactionRecord.h"

namespace tandrel::test {

// A valid transaction record for an application "Example.app" in `folder`/Applications (which
// must be a canonical path; nothing is created): phase prepared, staging copy and backup named
// beside the target, no optional dates or error code.
UpdateTransactionRecord makeTransactionRecord(const std::filesystem::path& folder);

// The record a crash-test writer saves as its write number `index` for one operation: the phases
// in turn, updatedAt one second later each time and lastErrorCode "write.<index>", so that a
// record read back names the write it came from.
UpdateTransactionRecord crashTestRecord(const std::filesystem::path& folder, const Uuid& operationID, int index);

}  // namespace tandrel::test
