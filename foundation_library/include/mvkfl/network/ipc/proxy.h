// The hub of the publish/subscribe channel: binds "pb.mvk", "sb.mvk" and the control endpoint
// "ct.mvk" and forwards between them until told "TERMINATE".
#pragma once

#include <mvkfl/export.h>

#include <memory>

namespace mvkfl::network::ipc {

namespace detail {
class ProxyImpl;
}

class MVKFL_API Proxy {
 public:
  explicit Proxy(bool userScope = false);
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // Runs on the calling thread until Stop is called from another one.
  void Start();
  // Returns once the running proxy acknowledged; about one second after the call.
  void Stop();

 private:
  std::unique_ptr<detail::ProxyImpl> impl;
};

}  // namespace mvkfl::network::ipc
