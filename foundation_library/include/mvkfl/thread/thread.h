// Thread names (the log's default component) and operating-system thread descriptions.
#pragma once

#include <mvkfl/export.h>

#include <string>

namespace mvkfl::thread {

// The calling thread's name; empty on a new thread.
MVKFL_API std::string GetName();

// Sets the calling thread's name.
MVKFL_API void SetName(const std::string& name);

namespace detail {

// Sets the thread description, keeping the one found before the first change.
MVKFL_API void SetThreadDescription(const std::string& name);

// The calling thread's description in UTF-8; "" when the system offers none.
MVKFL_API std::string GetThreadDescription();

// Sets the description kept by the first SetThreadDescription again.
MVKFL_API void RestoreThreadDescription();

}  // namespace detail

}  // namespace mvkfl::thread
