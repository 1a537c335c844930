// The REST state of the process as a fresh process has it, for test programs that link foundation:
// no proxy (direct fallback allowed, nothing cached), no User-Agent versions, no statistics, and
// the TLS line of the request log not yet written.
#pragma once

#include <mvkfl/rest/proxy.h>
#include <mvkfl/testing/reset.h>

namespace mvktest {

inline void FreshRestState() {
  auto& proxy = mvkfl::rest::Proxy::GetInstance();
  proxy.Set(mvkfl::rest::proxy::Method::None, "");
  proxy.AllowDirectFallback(true);
  proxy.Reset();
  mvkfl::test_hooks::ResetUserAgent();
  mvkfl::test_hooks::ResetRestStatistics();
  mvkfl::test_hooks::ResetTlsLine();
}

}  // namespace mvktest
