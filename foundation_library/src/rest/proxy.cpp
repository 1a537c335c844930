/*
 * Holds the process-wide proxy setting and answers which connections to try for a URL, and in what
 * order. GetProxies resolves the candidates once and caches them; Remember then puts the one that
 * worked in front for later requests. A failed resolution switches proxies off, after which only a
 * direct attempt is offered until Reset or a changed setting switches them on. One mutex guards
 * the setting, the cache and the switch.
 */
#include <mvkfl/log/log.h>
#include <mvkfl/rest/proxy.h>
#include <mvkfl/rest/url.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <stdexcept>

#include "rest/types/impl/win/proxy_discovery.h"

namespace mvkfl::rest {

namespace proxy {

std::ostream& operator<<(std::ostream& out, const Setting& setting) {
  out << MethodEx::to_string(setting.method);
  // Printed into log lines: a proxy's user information may hold its password.
  if (setting.method != Method::None) out << ":[" << detail::HideUserInfo(setting.proxy) << "]";
  return out;
}

namespace MethodEx {

Method Parse(std::string text) {
  // tolower is undefined for most negative values, hence the cast by way of unsigned char.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (text.empty() || text == "none") return Method::None;
  if (text == "system") return Method::System;
  if (text == "named") return Method::Named;
  if (text == "autoconfig" || text == "pac") return Method::AutoConfig;
  throw std::runtime_error("Could not determine incoming proxy method: `" + text + "'");
}

std::string to_string(Method method) {
  switch (method) {
    case Method::None:
      return "None";
    case Method::System:
      return "System";
    case Method::Named:
      return "Named";
    case Method::AutoConfig:
      return "AutoConfig";
  }
  // Reached only by a number cast to Method that names none of its values.
  throw std::runtime_error("Could not determine incoming proxy method: " +
                           std::to_string(static_cast<int32_t>(method)));
}

}  // namespace MethodEx

}  // namespace proxy

using proxy::Method;
using proxy::Setting;

// The helpers take no lock: the Proxy methods hold the mutex around them, and it is not recursive.
struct Proxy::Impl {
  Method method = Method::None;
  std::string value;
  std::map<std::string, CacheEntry> cache;
  std::mutex mutex;
  bool enabled = true;
  bool allowDirectFallback = true;

  // System and AutoConfig may choose another proxy for each URL, so each URL gets its own entry;
  // the other methods share one, such as "Named".
  std::string Key(const std::string& url) const {
    return method == Method::System || method == Method::AutoConfig ? url : proxy::MethodEx::to_string(method);
  }

  CacheEntry Resolve(const std::string& url) const {
    const std::vector<std::string> proxies = detail::GetProxies(Url(url), method, value);
    return CacheEntry{proxies.empty() ? std::string() : proxies.front(), proxies};
  }

  // With the lock held. A failure switches proxies off and goes on to the caller.
  CacheEntry& Lookup(const std::string& url) {
    try {
      const std::string key = Key(url);
      auto found = cache.find(key);
      // Resolve runs before the entry is made, so a throw leaves nothing in the cache.
      if (found == cache.end()) found = cache.emplace(key, Resolve(url)).first;
      return found->second;
    } catch (...) {
      enabled = false;
      throw;
    }
  }

  // With first b and proxies a, b, c the order is b, a, c, then direct. An empty first puts direct
  // ahead: direct, a, b, c. Without the fallback and without proxies the list is empty, and the
  // caller must cope with that.
  static std::vector<Setting> Order(const CacheEntry& entry, bool fallback) {
    std::vector<Setting> attempts;
    if (!entry.first.empty()) {
      attempts.emplace_back(Method::Named, entry.first);
      for (const auto& p : entry.proxies)
        if (!p.empty() && p != entry.first) attempts.emplace_back(Method::Named, p);
      if (fallback) attempts.emplace_back(Method::None, "");
    } else {
      if (fallback) attempts.emplace_back(Method::None, "");
      for (const auto& p : entry.proxies)
        if (!p.empty()) attempts.emplace_back(Method::Named, p);
    }
    return attempts;
  }
};

Proxy::Proxy() : impl(std::make_unique<Impl>()) {}
Proxy::~Proxy() = default;

Proxy& Proxy::GetInstance() {
  static Proxy instance;
  return instance;
}

void Proxy::Set(Method method, const std::string& value) {
  std::lock_guard lock(impl->mutex);
  // An unchanged setting keeps the cache and with it the remembered proxies.
  if (impl->method == method && impl->value == value) return;
  impl->enabled = true;
  impl->cache.clear();
  impl->method = method;
  impl->value = value;
}

void Proxy::AllowDirectFallback(bool allow) {
  std::lock_guard lock(impl->mutex);
  if (allow != impl->allowDirectFallback) {
    impl->enabled = true;
    impl->cache.clear();
  }
  impl->allowDirectFallback = allow;
}

std::pair<Method, std::string> Proxy::GetSetting() {
  std::lock_guard lock(impl->mutex);
  return {impl->method, impl->value};
}

bool Proxy::IsEnabled() {
  std::lock_guard lock(impl->mutex);
  return impl->enabled;
}

void Proxy::Reset() {
  std::lock_guard lock(impl->mutex);
  impl->enabled = true;
  impl->cache.clear();
}

std::vector<Setting> Proxy::GetProxies(const std::string& url) {
  std::lock_guard lock(impl->mutex);
  if (!impl->enabled) return {Setting(Method::None, "")};
  return Impl::Order(impl->Lookup(url), impl->allowDirectFallback);
}

void Proxy::Remember(const std::string& url, const std::string& proxy) {
  std::lock_guard lock(impl->mutex);
  if (!impl->enabled) return;
  try {
    // The entry may have been cleared since GetProxies, by Reset or Set from another thread;
    // Lookup then resolves it again, which can throw.
    CacheEntry& entry = impl->Lookup(url);
    if (entry.first != proxy) entry.first = proxy;
  } catch (const std::exception& e) {
    // The server has answered already: its response must reach the caller, so the failure only
    // switches proxies off (Lookup did) and is told.
    mvkfl::log::Write(mvkfl::log::Severity::Warning,
                      "Could not remember the proxy of a request: " + std::string(e.what()) +
                          ". Proxies are switched off until they are set again");
  }
}

}  // namespace mvkfl::rest
