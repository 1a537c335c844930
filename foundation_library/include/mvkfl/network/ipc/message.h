// A topic and payload, and their one-frame form "topic:<->:payload".
#pragma once

#include <mvkfl/export.h>

#include <string>

namespace mvkfl::network::ipc {

struct Message {
  std::string topic;
  std::string payload;
};

namespace MessageEx {

// The payload alone when the topic is empty.
MVKFL_API std::string to_string(const Message& message);
// Splits at the first separator; a frame without one is all payload.
MVKFL_API Message Parse(const std::string& frame);

}  // namespace MessageEx

}  // namespace mvkfl::network::ipc
