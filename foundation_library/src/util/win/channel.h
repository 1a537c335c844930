// One standard stream of the child: its pipe, the read in flight and the text read so far.
#pragma once

#include <string>

#include "util/win/handle.h"
#include "util/win/pipe.h"

namespace mvkfl::process::detail {

struct Channel;

// The OVERLAPPED comes first, so a completion routine finds its channel from the pointer.
struct ReadRecord {
  OVERLAPPED overlapped{};
  Channel* channel = nullptr;
};

struct Completion {
  DWORD error = 0;
  DWORD bytes = 0;
};

struct Channel {
  static constexpr DWORD kBufferSize = 1024;

  explicit Channel(Pipe::ChildEnd childEnd);
  // Closing the pipe first ends a read still in flight before its buffer and record go.
  ~Channel() {
    pipe.server.reset();
    pipe.client.reset();
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  Pipe pipe;
  char buffer[kBufferSize];
  util::detail::Handle event;  // auto-reset, set by the completion routine
  ReadRecord read;
  Completion completion;  // of the last read
  std::string text;       // the bytes as read
};

}  // namespace mvkfl::process::detail
