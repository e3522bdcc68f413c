#pragma once

#include <exception>
#include <string>

namespace velnor {

// How an update failure is told apart for reports and for the rejected-offer mark. Pure; any thread.
namespace UpdateFailureClass {

// The short name reports key on: "extract", "signature", ... for the update errors, "other" for the rest.
std::string kind(const std::exception_ptr& error);
// Whether the failure goes to the server as "update_failed": not for a plain download failure, a busy
// user, a misplaced application, URL-loading errors or cancellations, nor for a signer mismatch (that
// one has a report of its own).
bool isReportable(const std::exception_ptr& error);
// Whether the archive or the bundle itself was refused, so the offer is not tried again as it is.
bool isVerificationFailure(const std::exception_ptr& error);

} // namespace UpdateFailureClass

} // namespace velnor
