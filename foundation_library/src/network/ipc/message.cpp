/*
 * Joins a topic and a payload into one text frame and takes such a frame apart again.
 */
#include <mvkfl/network/ipc/message.h>
#include <mvkfl/string/string.h>

namespace mvkfl::network::ipc::MessageEx {

namespace {
constexpr char kSeparator[] = ":<->:";
}

std::string to_string(const Message& message) {
  if (message.topic.empty()) return message.payload;
  return message.topic + kSeparator + message.payload;
}

Message Parse(const std::string& frame) {
  auto pieces = mvkfl::string::SplitOnFirst(frame, kSeparator, mvkfl::string::Match::Exact);
  // Anything but two pieces means no topic: the whole frame becomes the payload, matching how
  // to_string writes a message without one.
  if (pieces.size() == 2) return {std::move(pieces[0]), std::move(pieces[1])};
  return {std::string(), frame};
}

}  // namespace mvkfl::network::ipc::MessageEx
