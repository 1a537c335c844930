// How the process runs: interactively, as a service, or as a service that is still starting.
#pragma once

#include <mvkfl/export.h>

#include <cstdint>

namespace mvkfl {

enum class ProcessMode : uint8_t {
  ServiceStarting = 0,
  Service = 1,
  Interactive = 2,
};

// Never fails: a failing window-station query gives Interactive, a failing service query Service.
MVKFL_API ProcessMode GetProcessMode();

// Whether a debugger is attached to the process.
MVKFL_API bool IsDebuggerPresent();

namespace detail {

// The state of the service named by string resource 102 of the host executable.
MVKFL_API ProcessMode QueryServiceMode();

}  // namespace detail

}  // namespace mvkfl
