// One inbound named pipe of the script runner, with both ends.
#pragma once

#include "util/win/handle.h"

namespace mvkfl::process::detail {

class Pipe {
 public:
  // Which end the child gets: only that one is inheritable.
  enum class ChildEnd { Server, Client };

  explicit Pipe(ChildEnd childEnd);

  util::detail::Handle server;  // reads
  util::detail::Handle client;  // writes
};

}  // namespace mvkfl::process::detail
