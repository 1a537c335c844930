/*
 * Creates the event and stores the channel's own address in its read record, so a channel must
 * stay where it was built.
 */
#include <stdexcept>

#include "util/win/channel.h"
#include "util/win/system_text.h"

namespace mvkfl::process::detail {

Channel::Channel(Pipe::ChildEnd childEnd) : pipe(childEnd) {
  event.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  if (!event) throw std::runtime_error("Failed to create auto-reset event : " + SystemText());
  read.overlapped.hEvent = event.get();
  read.channel = this;
}

}  // namespace mvkfl::process::detail
