// The proxy configuration of the process and the attempts it gives each request.
#pragma once

#include <mvkfl/export.h>

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace mvkfl::rest {

namespace proxy {

enum class Method : int32_t { None = 0, System = 1, Named = 2, AutoConfig = 3 };

// One attempt: direct (None) or through the proxy in `proxy` (Named).
struct Setting {
  Setting(Method method, std::string proxy) : method(method), proxy(std::move(proxy)) {}
  Method method;
  std::string proxy;
  bool operator==(const Setting&) const = default;
};

MVKFL_API std::ostream& operator<<(std::ostream& out, const Setting& setting);

namespace MethodEx {
MVKFL_API Method Parse(std::string text);
MVKFL_API std::string to_string(Method method);
}  // namespace MethodEx

}  // namespace proxy

class MVKFL_API Proxy {
 public:
  struct CacheEntry {
    std::string first;                 // tried first; empty: the direct connection
    std::vector<std::string> proxies;  // every candidate, in the resolver's order
  };

  static Proxy& GetInstance();

  void Set(proxy::Method method, const std::string& value);
  void AllowDirectFallback(bool allow);

  // For the request pipeline.
  std::pair<proxy::Method, std::string> GetSetting();
  bool IsEnabled();
  void Reset();
  std::vector<proxy::Setting> GetProxies(const std::string& url);
  // Records the attempt that worked ("" for the direct one). A resolution failure here switches
  // proxies off and is logged; it is not thrown, since the server has already answered.
  void Remember(const std::string& url, const std::string& proxy);

  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

 private:
  Proxy();
  struct Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace mvkfl::rest
