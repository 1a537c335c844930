// The context every key operation takes; it carries no state and is not consulted.
#pragma once

#include <mvk/export.h>

#include <memory>

namespace mvk::registry {

class MVK_HOSTKIT_API RegistryContext {
 public:
  RegistryContext();
  RegistryContext(const RegistryContext& other);
  RegistryContext& operator=(const RegistryContext& other);
  ~RegistryContext();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mvk::registry
