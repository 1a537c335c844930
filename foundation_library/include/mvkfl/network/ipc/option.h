// Socket options of the local IPC channel; the values are ZeroMQ's option numbers.
#pragma once

namespace mvkfl::network::ipc {

enum class Option : int {
  Subscribe = 6,
  Unsubscribe = 7,
  Linger = 17,
  MaxMsgSize = 22,
  RcvTimeo = 27,
  SndTimeo = 28,
};

}  // namespace mvkfl::network::ipc
