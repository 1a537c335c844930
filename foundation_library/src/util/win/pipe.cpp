/*
 * Creates a named pipe and opens both of its ends in this process, so a constructed Pipe is
 * already connected. The name joins a process-wide counter to shuffled text, which keeps pipes of
 * one process apart and makes a clash with another process unlikely. A failure at either end
 * throws with the system's message.
 */
#include <mvkfl/process/detail/pipe_name.h>
#include <mvkfl/string/string.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fmt/format.h>
#include <random>
#include <stdexcept>

#include "util/win/pipe.h"
#include "util/win/system_text.h"

namespace mvkfl::process::detail {

namespace {

std::atomic<uint32_t> g_pipeCounter{1};

std::string RandomText() {
  std::string characters = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::random_device device;
  std::mt19937 generator(device());
  std::shuffle(characters.begin(), characters.end(), generator);
  // The first 32 of 62 shuffled characters, so none occurs twice in a name.
  return characters.substr(0, 32);
}

}  // namespace

std::string MakePipeName() {
  const uint32_t number = g_pipeCounter.fetch_add(1);
  return fmt::format("\\\\.\\pipe\\morvik-oxt-service-pipe-{}-{}", number, RandomText());
}

Pipe::Pipe(ChildEnd childEnd) {
  const std::u16string name = string::Utf8ToUtf16(MakePipeName());
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // A single instance is allowed, and the client opened below takes it.
  server.reset(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED,
                                PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 0, 0, 0,
                                childEnd == ChildEnd::Server ? &inheritable : nullptr));
  if (!server) throw std::runtime_error("Failed to create pipe for process execution : " + SystemText());
  client.reset(CreateFileW(name.c_str(), GENERIC_WRITE, 0, childEnd == ChildEnd::Client ? &inheritable : nullptr,
                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
  if (!client) {
    // Fetched before the server is closed, since closing a handle may change the last error.
    const std::string text = SystemText();
    server.reset();
    throw std::runtime_error("Failed to open pipe for process execution : " + text);
  }
}

}  // namespace mvkfl::process::detail
