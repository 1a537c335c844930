// How the rotating sink opens its files: never through a link planted at the log file's name,
// never into a file of another user, with fixed modes whatever the umask.
#pragma once

#include <spdlog/common.h>

namespace mvkfl::log::detail {

// Missing folders of the log file are made 0750, a new log file 0640 (owner writes, its group
// reads). The sink still opens the name itself; the descriptor it writes to is swapped for the
// one that was checked.
spdlog::file_event_handlers SafeLogFileHandlers();

}  // namespace mvkfl::log::detail
