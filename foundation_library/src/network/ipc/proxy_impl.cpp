#include "network/ipc/proxy_impl.h"

#include <mvkfl/filesystem/filesystem.h>
#include <mvkfl/log/log.h>
#include <mvkfl/network/ipc/detail/address.h>
#include <mvkfl/network/ipc/detail/peer.h>
#include <mvkfl/network/ipc/option.h>
#include <mvkfl/util/exception.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unordered_map>
#include <unistd.h>
#include <zmq.h>

#include "network/ipc/endpoint_file.h"

namespace mvkfl::network::ipc::detail {

namespace {

constexpr char kSource[] = "src/network/ipc/proxy_impl";
constexpr char kTerminate[] = "TERMINATE";
constexpr int kTerminateSize = sizeof(kTerminate) - 1;

// What each side has moved, counted per message part as ZeroMQ's steerable proxy counts them:
// parts and bytes received from it, parts and bytes sent to it.
struct SideStats {
  uint64_t msgIn = 0, bytesIn = 0, msgOut = 0, bytesOut = 0;
};
// Messages forwarded from one side before the others get a turn.
constexpr int kBatch = 256;

[[noreturn]] void Fail(const std::string& what, int line) {
  throw mvkfl::util::Exception(what + ZmqError(), kSource, line);
}

void TerminateContext(void* context) {
  if (context != nullptr) ContextRelease{}(context);
}

// Whether a message comes from root or from this process's user: the owner of the connection it
// came in on (its peer's credentials, or over tcp the owner of the peer's socket in the socket
// table). Owners are kept per descriptor and looked up again when the descriptor holds another
// socket.
class Senders {
 public:
  bool Trusted(zmq_msg_t* part) {
    const int fd = zmq_msg_get(part, ZMQ_SRCFD);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return false;
    Entry& entry = known[fd];
    if (!entry.looked || entry.inode != st.st_ino) entry = {true, st.st_ino, PeerOwner(fd)};
    return entry.owner && (*entry.owner == 0 || *entry.owner == ::geteuid());
  }

 private:
  struct Entry {
    bool looked = false;
    ino_t inode = 0;
    std::optional<uid_t> owner;
  };
  std::unordered_map<int, Entry> known;
};

// Moves one whole message, part for part. False when nothing was waiting or the socket failed.
// With `senders`, a message from anybody but root or this process's user is read and dropped.
bool ForwardOne(void* from, void* to, SideStats& fromStats, SideStats& toStats, Senders* senders = nullptr) {
  bool pass = true;
  for (bool first = true;; first = false) {
    ZmqFrame frame;
    zmq_msg_t* part = frame.get();
    if (!frame.Init() || zmq_msg_recv(part, from, first ? ZMQ_DONTWAIT : 0) < 0) return false;
    const bool more = zmq_msg_more(part) != 0;
    const size_t size = zmq_msg_size(part);
    ++fromStats.msgIn;
    fromStats.bytesIn += size;
    if (first && senders != nullptr) pass = senders->Trusted(part);
    // A part that cannot be passed on is dropped; the rest of its message still has to be read.
    if (pass && zmq_msg_send(part, to, more ? ZMQ_SNDMORE : 0) >= 0) {
      ++toStats.msgOut;
      toStats.bytesOut += size;
    }
    if (!more) return true;
  }
}

// Whether the sender of a control request may steer the proxy (stop, pause, resume it): only a
// peer of this process's user or root, over either transport.
bool MaySteer(zmq_msg_t* request) {
  const int fd = zmq_msg_get(request, ZMQ_SRCFD);
  if (fd < 0) return false;
  const auto owner = PeerOwner(fd);
  return owner && (*owner == ::geteuid() || *owner == 0);
}

enum class Command { None, Terminate, Pause, Resume, Statistics };

bool Is(zmq_msg_t* part, const char* word) {
  const size_t size = std::strlen(word);
  return zmq_msg_size(part) == size && std::memcmp(zmq_msg_data(part), word, size) == 0;
}

// The eight counters as eight parts of 8 bytes each, frontend first, as the steerable proxy
// answers.
void SendStatistics(void* control, const SideStats& frontend, const SideStats& backend) {
  const uint64_t values[] = {frontend.msgIn, frontend.bytesIn, frontend.msgOut, frontend.bytesOut,
                             backend.msgIn,  backend.bytesIn,  backend.msgOut,  backend.bytesOut};
  for (size_t i = 0; i < std::size(values); ++i)
    zmq_send(control, &values[i], sizeof(values[i]), i + 1 < std::size(values) ? ZMQ_SNDMORE : 0);
}

// Reads one control request and answers it: the counters for "STATISTICS", an empty reply for
// anything else. "PAUSE", "RESUME" and "TERMINATE" count only from a peer that may steer the proxy.
Command AnswerControl(void* control, const SideStats& frontend, const SideStats& backend) {
  Command command = Command::None;
  bool any = false;
  for (bool first = true;; first = false) {
    ZmqFrame frame;
    zmq_msg_t* part = frame.get();
    if (!frame.Init() || zmq_msg_recv(part, control, first ? ZMQ_DONTWAIT : 0) < 0) break;
    any = true;
    if (first) {
      if (Is(part, kTerminate))
        command = Command::Terminate;
      else if (Is(part, "PAUSE"))
        command = Command::Pause;
      else if (Is(part, "RESUME"))
        command = Command::Resume;
      else if (Is(part, "STATISTICS"))
        command = Command::Statistics;
      if (command != Command::Statistics && command != Command::None && !MaySteer(part)) command = Command::None;
    }
    if (!zmq_msg_more(part)) break;
  }
  if (!any) return Command::None;
  if (command == Command::Statistics) {
    SendStatistics(control, frontend, backend);
    return command;
  }
  if (command == Command::Terminate) {
    // Keep the reply deliverable although the socket closes right after it.
    const int linger = 1000;
    zmq_setsockopt(control, ZMQ_LINGER, &linger, sizeof(linger));
  }
  zmq_send(control, nullptr, 0, 0);
  return command;
}

}  // namespace

void ProxySocket::Release() {
  guard.reset();
  socket.reset();
  if (!path.empty()) mvkfl::filesystem::Delete(path);
  path.clear();
}

ProxyImpl::~ProxyImpl() { TerminateContext(context); }

void ProxyImpl::OpenSocket(ProxySocket& holder, Type type, const std::string& name, bool bind, bool scope) {
  void* ctx;
  {
    std::lock_guard lock(contextLock);
    ctx = context;
    holder.socket.reset(zmq_socket(ctx, static_cast<int>(type)));
  }
  if (!holder.socket) Fail("Could not initialize socket: ", __LINE__);
  auto set = [&](Option option, const void* value, size_t size) {
    if (zmq_setsockopt(holder.get(), static_cast<int>(option), value, size) != 0)
      Fail("Unable to set option " + std::to_string(static_cast<int>(option)) + ": ", __LINE__);
  };
  const int linger = 0, sndTimeo = 1000, rcvTimeo = 1000;
  const int64_t maxMsgSize = 16384;
  set(Option::Linger, &linger, sizeof(linger));
  set(Option::SndTimeo, &sndTimeo, sizeof(sndTimeo));
  set(Option::RcvTimeo, &rcvTimeo, sizeof(rcvTimeo));
  set(Option::MaxMsgSize, &maxMsgSize, sizeof(maxMsgSize));

  const std::string address = GetAddress(name, scope);
  // Every user may connect to a user-scope endpoint.
  if (bind && scope) holder.guard = std::make_unique<PeerGuard>(ctx, holder.get(), address);
  const int rc = bind ? BindEndpoint(holder.get(), address) : zmq_connect(holder.get(), address.c_str());
  if (rc != 0) Fail(std::string("Could not ") + (bind ? "bind" : "connect") + " socket: ", __LINE__);
  if (!bind) return;
  holder.path = GetIpcFilePath(name, scope);
  SecureEndpointFile(holder.path, scope, kSource, __LINE__);
}

void ProxyImpl::Start() {
  void* previous;
  {
    std::lock_guard lock(contextLock);
    previous = context;
    context = nullptr;
  }
  TerminateContext(previous);
  void* fresh = zmq_ctx_new();
  if (fresh == nullptr) throw mvkfl::util::Exception("Could not initialize IPC context.", kSource, __LINE__);
  {
    std::lock_guard lock(contextLock);
    context = fresh;
  }

  // Declared in reverse of the release order: XSUB, XPUB, then REP.
  ProxySocket control, backend, frontend;
  OpenSocket(control, Type::Rep, "ct.mvk", true, userScope);
  OpenSocket(backend, Type::XPub, "sb.mvk", true, userScope);
  OpenSocket(frontend, Type::XSub, "pb.mvk", true, userScope);

  // A machine-scope tcp port takes connections from every local user, but only root's (and this
  // process's user's) publishers are forwarded; over ipc the socket file already admits no other.
  const bool checkPublishers = !userScope && GetAddress("pb.mvk", userScope).rfind("tcp://", 0) == 0;
  Run(frontend.get(), backend.get(), control.get(), checkPublishers);

  frontend.Release();
  backend.Release();
  control.Release();
}

void ProxyImpl::Run(void* frontend, void* backend, void* control, bool checkPublishers) {
  Senders senders;
  zmq_pollitem_t items[] = {
      {control, 0, ZMQ_POLLIN, 0},
      {frontend, 0, ZMQ_POLLIN, 0},
      {backend, 0, ZMQ_POLLIN, 0},
  };
  SideStats frontStats, backStats;
  bool paused = false;
  for (;;) {
    // Paused, only the control socket is served: messages wait in the sockets until "RESUME".
    if (zmq_poll(items, paused ? 1 : 3, -1) < 0) {
      if (zmq_errno() == EINTR) continue;
      mvkfl::log::Write(mvkfl::log::Severity::Debug, "The IPC proxy stopped unexpectedly: " + ZmqError());
      return;
    }
    if (items[0].revents & ZMQ_POLLIN) {
      switch (AnswerControl(control, frontStats, backStats)) {
        case Command::Terminate: return;
        case Command::Pause: paused = true; break;
        case Command::Resume: paused = false; break;
        default: break;
      }
    }
    if (paused) continue;
    if (items[1].revents & ZMQ_POLLIN)
      for (int i = 0;
           i < kBatch && ForwardOne(frontend, backend, frontStats, backStats, checkPublishers ? &senders : nullptr);
           ++i) {
      }
    if (items[2].revents & ZMQ_POLLIN)
      for (int i = 0; i < kBatch && ForwardOne(backend, frontend, backStats, frontStats); ++i) {
      }
  }
}

void ProxyImpl::Stop() {
  ProxySocket request;
  OpenSocket(request, Type::Req, "ct.mvk", false, userScope);
  std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::seconds(1));

  ZmqFrame command;
  if (!command.InitSize(kTerminateSize)) Fail("Could not create message to terminate proxy: ", __LINE__);
  std::memcpy(zmq_msg_data(command.get()), kTerminate, kTerminateSize);
  if (zmq_msg_send(command.get(), request.get(), 0) < 0)
    Fail("Could not terminate proxy: ", __LINE__);
  ZmqFrame reply;
  if (!reply.Init()) Fail("Could not create message to receive terminate reply: ", __LINE__);
  if (zmq_msg_recv(reply.get(), request.get(), 0) < 0)
    Fail("Could not receive terminate reply: ", __LINE__);
}

}  // namespace mvkfl::network::ipc::detail
