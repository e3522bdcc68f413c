/*
 * Sorts an update failure into a short name and two flags by rethrowing the stored exception and
 * catching it by type. Update errors take their row from a table, while cancellations, URL errors
 * and everything else share the name "other" with differing flags. The public functions each read
 * one field of the same row, so their answers about one error stay consistent.
 */
#include "Updates/UpdateFailureClass.hpp"

#include "Support/Error.hpp"
#include "Updates/UpdateInstallError.hpp"

#include <optional>

namespace velnor {

namespace {

using Kind = UpdateInstallError::Kind;

struct Row {
    const char* kind;
    bool reportable;
    bool verification;
};

// The two flags are independent: a signer mismatch is a verification failure that is not
// reportable, and a failed swap is the reverse. The switch has no default, which lets a compiler
// warn about a kind added without a row.
Row row(Kind kind) {
    switch (kind) {
    case Kind::extractFailed:
        return {"extract", true, true};
    case Kind::signatureInvalid:
        return {"signature", true, true};
    case Kind::signerMismatch:
        return {"signer", false, true};
    case Kind::downloadFailed:
        return {"download", false, false};
    case Kind::downloadRefused:
        return {"downloadRefused", true, true};
    case Kind::versionMismatch:
        return {"version", true, true};
    case Kind::swapFailed:
        return {"swap", true, false};
    case Kind::hashMismatch:
        return {"hash", true, true};
    case Kind::missingHash:
        return {"missingHash", true, true};
    case Kind::busy:
        return {"busy", false, false};
    case Kind::notInApplications:
        return {"notInApplications", false, false};
    case Kind::notWritable:
        return {"notWritable", true, false};
    case Kind::noKeptBundle:
        return {"noKeptBundle", true, false};
    }
    return {"other", true, false};
}

Row classify(const std::exception_ptr& error) {
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const UpdateInstallError& e) {
        return row(e.kind());
    } catch (const CancellationError&) {
        return {"other", false, false};
    } catch (const Error& e) {
        // URL-loading failures are the network's, not the update's.
        if (e.domain() == ErrorDomain::url)
            return {"other", false, false};
    } catch (...) {
    }
    // A null pointer, an error of another domain and an unknown exception all end here, so the
    // unfamiliar is reported rather than dropped.
    return {"other", true, false};
}

} // namespace

std::string UpdateFailureClass::kind(const std::exception_ptr& error) {
    return classify(error).kind;
}

bool UpdateFailureClass::isReportable(const std::exception_ptr& error) {
    return classify(error).reportable;
}

bool UpdateFailureClass::isVerificationFailure(const std::exception_ptr& error) {
    return classify(error).verification;
}

} // namespace velnor
