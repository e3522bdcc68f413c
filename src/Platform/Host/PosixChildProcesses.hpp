#pragma once

#include "Platform/ChildProcess.hpp"

namespace velnor {

// posix_spawn with every inherited descriptor closed; the output read through one pipe.
class PosixChildProcesses final : public ChildProcesses {
public:
    ChildProcessResult run(const ChildProcessRequest& request) override;
};

} // namespace velnor
