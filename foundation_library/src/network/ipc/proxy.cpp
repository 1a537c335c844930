/*
 * Forwards Start and Stop to a ProxyImpl; the destructor is defaulted here because unique_ptr
 * needs the complete type to delete it.
 */
#include <mvkfl/network/ipc/proxy.h>

#include "network/ipc/proxy_impl.h"

namespace mvkfl::network::ipc {

Proxy::Proxy(bool userScope) : impl(std::make_unique<detail::ProxyImpl>(userScope)) {}

Proxy::~Proxy() = default;

void Proxy::Start() { impl->Start(); }

void Proxy::Stop() { impl->Stop(); }

}  // namespace mvkfl::network::ipc
