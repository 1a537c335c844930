// The ZeroMQ side of the proxy.
#pragma once

#include <mvkfl/network/ipc/type.h>

#include <memory>
#include <mutex>
#include <string>

#include "network/ipc/peer_guard.h"
#include "network/ipc/zmq_handle.h"

namespace mvkfl::network::ipc::detail {

// One socket of a running proxy; a socket that bound deletes its endpoint file after closing.
class ProxySocket {
 public:
  ProxySocket() = default;
  ~ProxySocket() { Release(); }
  ProxySocket(const ProxySocket&) = delete;
  ProxySocket& operator=(const ProxySocket&) = delete;

  void* get() const { return socket.get(); }
  void Release();

 private:
  friend class ProxyImpl;
  SocketHandle socket;
  std::string path;
  std::unique_ptr<PeerGuard> guard;  // for a user-scope binder
};

class ProxyImpl {
 public:
  explicit ProxyImpl(bool userScope) : userScope(userScope) {}
  ~ProxyImpl();

  void Start();
  void Stop();

  void OpenSocket(ProxySocket& holder, Type type, const std::string& name, bool bind, bool userScope);

 private:
  // Forwards between the two sides and answers the control socket until "TERMINATE". With
  // checkPublishers, messages of publishers other than root's and this process's user's are dropped.
  void Run(void* frontend, void* backend, void* control, bool checkPublishers);

  bool userScope;
  // Start creates it while Stop may look for it on another thread.
  std::mutex contextLock;
  void* context = nullptr;
};

}  // namespace mvkfl::network::ipc::detail
