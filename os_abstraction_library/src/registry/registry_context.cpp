/*
 * Defines the special members of the context and data types, whose Impl structs are empty. Copying
 * therefore reads nothing from the source and just allocates a fresh Impl.
 */
#include <mvk/registry/registry_context.h>
#include <mvk/registry/registry_data.h>
#include <mvk/registry/serialization_adapter.h>

#include <stdexcept>

namespace mvk::registry {

struct RegistryContext::Impl {};

RegistryContext::RegistryContext() : impl_(std::make_unique<Impl>()) {}
RegistryContext::RegistryContext(const RegistryContext&) : impl_(std::make_unique<Impl>()) {}
// The new Impl is built before the old one is released, so a failed allocation leaves the object
// as it was.
RegistryContext& RegistryContext::operator=(const RegistryContext&) {
  impl_ = std::make_unique<Impl>();
  return *this;
}
// Defined here because unique_ptr needs the complete Impl type to delete it.
RegistryContext::~RegistryContext() = default;

struct RegistryData::Impl {};

RegistryData::RegistryData() : impl_(std::make_unique<Impl>()) {}
RegistryData::RegistryData(const RegistryData&) : impl_(std::make_unique<Impl>()) {}
RegistryData& RegistryData::operator=(const RegistryData&) {
  impl_ = std::make_unique<Impl>();
  return *this;
}
RegistryData::~RegistryData() = default;

ISerializationAdapter::~ISerializationAdapter() = default;

RegistryData LoadRegistryData(const std::string&, ISerializationAdapter&) {
  throw std::runtime_error("Not implemented");
}

void SaveRegistryData(const RegistryData&, const std::string&, ISerializationAdapter&) {
  throw std::runtime_error("Not implemented");
}

}  // namespace mvk::registry
