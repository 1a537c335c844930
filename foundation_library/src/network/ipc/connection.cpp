/*
 * Ties a ZeroMQ connection to the endpoint file that belongs to its name and scope. The
 * constructor creates the socket and sets its limits, Start binds or connects it, and sending and
 * receiving go straight to the implementation. Only a side that has bound deletes the file on
 * destruction.
 */
#include <mvkfl/filesystem/filesystem.h>
#include <mvkfl/network/ipc/connection.h>
#include <mvkfl/network/ipc/detail/address.h>
#include <mvkfl/util/exception.h>

#include <cstdint>

#include "network/ipc/connection_impl.h"
#include "network/ipc/endpoint_file.h"

namespace mvkfl::network::ipc {

namespace {
constexpr char kSource[] = "src/network/ipc/connection";
constexpr int64_t kMaxMsgSize = 16384;
}  // namespace

Connection::Connection(Type type, const std::string& name, bool userScope)
    : impl(std::make_unique<detail::ConnectionImpl>(type, detail::GetAddress(name, userScope))),
      file(detail::GetIpcFilePath(name, userScope)),
      userScope(userScope) {
  // The overload decides how many bytes ZeroMQ reads: the message limit is a 64-bit option, linger
  // an int. Linger 0 drops unsent messages on close, so destruction does not wait for a slow peer.
  Set(Option::MaxMsgSize, static_cast<long long>(kMaxMsgSize));
  Set(Option::Linger, 0);
}

Connection::~Connection() {
  if (impl->Bound()) mvkfl::filesystem::Delete(file);
  impl->Close();
}

void Connection::Start(bool bind) {
  impl->Start(bind, userScope);
  if (!bind) {
    // A connecting side must never delete the endpoint file.
    file.clear();
    return;
  }
  // By now impl counts as bound, so if this throws, the destructor still deletes the file.
  detail::SecureEndpointFile(file, userScope, kSource, __LINE__);
}

void Connection::Set(Option option, const std::string& value) { impl->SetRaw(option, value.data(), value.size()); }

void Connection::Set(Option option, int value) { impl->SetRaw(option, &value, sizeof(value)); }

void Connection::Set(Option option, long long value) { impl->SetRaw(option, &value, sizeof(value)); }

void Connection::Set(Option option, unsigned long long value) { impl->SetRaw(option, &value, sizeof(value)); }

void Connection::Send(const std::string& message, bool wait) { impl->Send(message, wait); }

std::optional<std::string> Connection::Receive(bool wait) { return impl->Receive(wait); }

}  // namespace mvkfl::network::ipc
