/*
 * Owns one ZeroMQ context and socket and turns library failures into exceptions carrying ZeroMQ's
 * error text. Options are set first, then Start binds or connects, after which messages are copied
 * in and out through frames. A connecting side can call WatchConnect before Start and
 * WaitConnected after it to obtain the descriptor of its connection. Close releases everything in
 * the order ZeroMQ needs.
 */
#include "network/ipc/connection_impl.h"

#include <mvkfl/util/exception.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <zmq.h>

namespace mvkfl::network::ipc::detail {

namespace {

constexpr char kSource[] = "src/network/ipc/connection_impl";

// The error text is read here, so call this directly after the failing ZeroMQ call, before another
// one can replace the error.
[[noreturn]] void Fail(const std::string& what, int line) {
  throw mvkfl::util::Exception(what + ZmqError(), kSource, line);
}

}  // namespace

ConnectionImpl::ConnectionImpl(Type type, std::string address) : address(std::move(address)) {
  context.reset(zmq_ctx_new());
  if (!context) Fail("Could not initialize context: ", __LINE__);
  socket.reset(zmq_socket(context.get(), static_cast<int>(type)));
  if (!socket) Fail("Could not initialize socket: ", __LINE__);
}

void ConnectionImpl::Start(bool bind, bool openToAll) {
  // Created ahead of the bind, so the guard is in place before the first peer can connect.
  if (bind && openToAll) guard = std::make_unique<PeerGuard>(context.get(), socket.get(), address);
  const int rc = bind ? BindEndpoint(socket.get(), address) : zmq_connect(socket.get(), address.c_str());
  if (rc != 0) {
    // Saved first, because releasing the guard may change the error that ZeroMQ reports.
    const std::string error = ZmqError();
    guard.reset();
    throw mvkfl::util::Exception(std::string("Could not ") + (bind ? "bind" : "connect") + " socket: " + error,
                                 kSource, __LINE__);
  }
  bound = bind;
}

void ConnectionImpl::SetRaw(Option option, const void* value, size_t size) {
  if (zmq_setsockopt(socket.get(), static_cast<int>(option), value, size) != 0)
    Fail("Unable to set option " + std::to_string(static_cast<int>(option)) + ": ", __LINE__);
}

void ConnectionImpl::Send(const std::string& message, bool wait) {
  ZmqFrame frame;
  if (!frame.InitSize(message.size())) Fail("Could not create message to send: ", __LINE__);
  if (!message.empty()) std::memcpy(zmq_msg_data(frame.get()), message.data(), message.size());
  // Without wait, a message that cannot be queued at once is an exception here, whereas Receive
  // reports having nothing to read as an empty result.
  if (zmq_msg_send(frame.get(), socket.get(), wait ? 0 : ZMQ_DONTWAIT) < 0) Fail("Could not send message: ", __LINE__);
}

std::optional<std::string> ConnectionImpl::Receive(bool wait) {
  if (!socket) throw mvkfl::util::Exception("Could not receive message on empty socket.", kSource, __LINE__);
  ZmqFrame frame;
  if (!frame.Init()) Fail("Could not create message to receive: ", __LINE__);
  if (zmq_msg_recv(frame.get(), socket.get(), wait ? 0 : ZMQ_DONTWAIT) < 0) {
    // No message was available, or a receive timeout set on the socket ran out.
    if (zmq_errno() == EAGAIN) return std::nullopt;
    Fail("Could not receive message: ", __LINE__);
  }
  return std::string(static_cast<const char*>(zmq_msg_data(frame.get())), zmq_msg_size(frame.get()));
}

void ConnectionImpl::WatchConnect() {
  const int never = -1;
  // An interval of -1 turns reconnection off, so a failed attempt ends in an event and is not
  // retried.
  if (zmq_setsockopt(socket.get(), ZMQ_RECONNECT_IVL, &never, sizeof(never)) != 0)
    Fail("Could not watch socket: ", __LINE__);
  connectMonitor = WatchEvents(context.get(), socket.get(),
                               ZMQ_EVENT_CONNECTED | ZMQ_EVENT_CONNECT_RETRIED | ZMQ_EVENT_CLOSED | ZMQ_EVENT_DISCONNECTED);
  if (!connectMonitor) Fail("Could not watch socket: ", __LINE__);
}

std::optional<int> ConnectionImpl::WaitConnected(std::chrono::milliseconds limit) {
  if (!connectMonitor) return std::nullopt;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The remaining time is worked out anew on each pass: with a limit of 500 ms and an
    // interruption after 200 ms, the next poll waits about 300 ms.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    zmq_pollitem_t item{connectMonitor.get(), 0, ZMQ_POLLIN, 0};
    // Clamped at 0 because a negative timeout would make zmq_poll wait without end.
    const int ready = zmq_poll(&item, 1, std::max<long>(0, static_cast<long>(left.count())));
    if (ready < 0 && zmq_errno() == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    // The first event decides: the connection was made, or it failed or ended.
    const auto event = ReadEvent(connectMonitor.get(), 0);
    if (!event || event->event != ZMQ_EVENT_CONNECTED) return std::nullopt;
    // For a connected event, ZeroMQ puts the connection's descriptor in the value.
    return static_cast<int>(event->value);
  }
}

void ConnectionImpl::Close() {
  if (connectMonitor) {
    // Monitoring is stopped while the watched socket still exists.
    zmq_socket_monitor(socket.get(), nullptr, 0);
    connectMonitor.reset();
  }
  guard.reset();
  socket.reset();
  // Comes last because terminating a context blocks until its sockets are closed.
  context.reset();
}

}  // namespace mvkfl::network::ipc::detail
