// The installation's two identifiers, kept in memory and moved to and from the registry
// (HKEY_LOCAL_MACHINE "SOFTWARE\Morvik-OXT", values "AgentUUID" and "InstallUUID").
#pragma once

#include <mvkfl/export.h>

#include <memory>
#include <optional>
#include <string>

namespace mvkfl::test_hooks {
MVKFL_API void ResetIdentifiers();
}

namespace mvkfl::uuid {

enum class Uuid : int { Agent = 0, Install = 1 };

class MVKFL_API Uuids {
 public:
  static Uuids& GetInstance();

  // The value for Agent or Install ("" until one is set or read); nullopt for any other number.
  std::optional<std::string> Get(Uuid id) const;
  // Replaces the value for Agent or Install; other numbers are ignored.
  void Set(Uuid id, const std::string& value);
  // Takes each value present in the registry; a missing one leaves the value as it was.
  // Throws mvkfl::util::Exception "Failed to read UUID: ...".
  void Read();
  // Writes the value as REG_SZ. Nothing happens for nullopt, for an unknown number, or for an
  // identifier that was never set or read, so a stored identifier is never blanked by a store
  // that does not know it. Throws mvkfl::util::Exception "Failed to write UUID: ...".
  void Write(std::optional<Uuid> id);

  Uuids(const Uuids&) = delete;
  Uuids& operator=(const Uuids&) = delete;

 private:
  friend void test_hooks::ResetIdentifiers();

  Uuids();
  ~Uuids();

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mvkfl::uuid
