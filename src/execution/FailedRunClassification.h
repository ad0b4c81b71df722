#pragma once

#include <optional>

#include "base/Url.h"
#include "model/SourceExecutionPlan.h"
#include "model/UpdateFailure.h"

namespace tandrel {

class AppUpdateOperation;

// The rules that describe a failed update run: what the user is told, whether the installed
// application may have been changed, and how an unproven rollback is shown. Pure apart from the
// operation's mutation tracker, which the mutation decision reads under its lock; never fail.

// The failure of an error ended a run of `operation` with: an UpdateFailure unchanged; any other
// error under its category, with the operation's context and its description (for a package
// error, one of the two installer sentences). Main thread.
UpdateFailure operationFailure(const UpdateErrorValue& error, const AppUpdateOperation& operation);

// The machine, source and artifact facts of the operation: `selectedURL`, else the update's
// download URL; "unknown" source without a provider identifier.
UpdateFailureContext operationContext(const AppUpdateOperation& operation,
                                      const std::optional<Url>& selectedURL = std::nullopt);

// Whether the failed run may have changed the installed application: a package error decides by
// its case (post-installer cases only), then the operation's tracker, then targetMayHaveMutated.
bool runMayHaveMutatedTarget(const UpdateErrorValue& error, const AppUpdateOperation& operation,
                             const SourceExecutionPlan& plan, bool driverStarted);

// The plan's and the error's answer without the tracker: never before the driver started, never
// for the errors of checks that stop before any change, always for a non-package run; a package
// run changes the application only in its post-installer cases or an unknown error.
bool targetMayHaveMutated(const SourceExecutionPlan& plan, const UpdateErrorValue& error, bool driverStarted);

// The presentation of a rollback nobody can prove: the bundle installer's own recovery-required
// presentation unchanged, any other replaced by "Installed state needs verification" quoting it.
UpdateFailurePresentation recoveryRequiredPresentation(const UpdateFailurePresentation& presentation);

}  // namespace tandrel
