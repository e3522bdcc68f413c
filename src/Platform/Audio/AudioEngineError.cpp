/*
 * Packs an OSStatus and its description into an Error of the osStatus domain.
 */
#include "Platform/Audio/AudioEngineError.hpp"

#include <utility>

namespace velnor {

Error audioEngineError(OSStatus status, std::string description) {
    return Error(std::move(description), std::string(ErrorDomain::osStatus), status, nullptr,
                 "OSStatusError");
}

} // namespace velnor
