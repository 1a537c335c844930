// Socket types of the local IPC channel; the values are ZeroMQ's.
#pragma once

namespace mvkfl::network::ipc {

enum class Type : int {
  Pub = 1,
  Sub = 2,
  Req = 3,
  Rep = 4,
  XPub = 9,
  XSub = 10,
};

}  // namespace mvkfl::network::ipc
