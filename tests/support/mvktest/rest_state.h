// The REST state of the process as a fresh process has it, for the life of one object, in test
// programs that link foundation: no proxy (direct fallback allowed, nothing cached) and no proxy
// environment, no User-Agent versions, no statistics, and the TLS line of the request log not yet
// written. The proxy environment is put back afterwards.
#pragma once

#include <mvkfl/rest/proxy.h>
#include <mvkfl/testing/reset.h>
#include <mvktest/env.h>

#include <memory>
#include <optional>
#include <vector>

namespace mvktest {

class FreshRest {
 public:
  FreshRest() {
    for (const char* name : {"https_proxy", "http_proxy", "all_proxy", "HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"})
      environment_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    auto& proxy = mvkfl::rest::Proxy::GetInstance();
    proxy.Set(mvkfl::rest::proxy::Method::None, "");
    proxy.AllowDirectFallback(true);
    proxy.Reset();
    mvkfl::test_hooks::ResetUserAgent();
    mvkfl::test_hooks::ResetRestStatistics();
    mvkfl::test_hooks::ResetTlsLine();
  }
  FreshRest(const FreshRest&) = delete;
  FreshRest& operator=(const FreshRest&) = delete;

 private:
  std::vector<std::unique_ptr<ScopedEnv>> environment_;
};

}  // namespace mvktest
