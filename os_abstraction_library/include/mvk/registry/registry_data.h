// Registry data for loading and saving; both operations are not implemented and always throw.
#pragma once

#include <mvk/export.h>
#include <mvk/registry/serialization_adapter.h>

#include <memory>
#include <string>

namespace mvk::registry {

class MVK_HOSTKIT_API RegistryData {
 public:
  RegistryData();
  RegistryData(const RegistryData& other);
  RegistryData& operator=(const RegistryData& other);
  ~RegistryData();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Throw std::runtime_error "Not implemented".
MVK_HOSTKIT_API RegistryData LoadRegistryData(const std::string& path, ISerializationAdapter& adapter);
MVK_HOSTKIT_API void SaveRegistryData(const RegistryData& data, const std::string& path,
                                      ISerializationAdapter& adapter);

}  // namespace mvk::registry
