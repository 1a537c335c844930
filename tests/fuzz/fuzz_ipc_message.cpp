// The IPC frame "topic:<->:payload" on any bytes: a frame with a topic comes back as it was.
#include <mvkfl/network/ipc/message.h>

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mvkfl::network::ipc;
  const std::string frame(reinterpret_cast<const char*>(data), size);
  const Message message = MessageEx::Parse(frame);
  if (message.topic.size() + message.payload.size() > frame.size()) std::abort();
  if (!message.topic.empty() && MessageEx::to_string(message) != frame) std::abort();
  if (message.topic.empty() && message.payload != frame && frame.rfind(":<->:", 0) != 0) std::abort();
  return 0;
}
