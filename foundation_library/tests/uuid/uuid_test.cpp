#include <gtest/gtest.h>
#include <mvkfl/registry/registry.h>
#include <mvkfl/testing/reset.h>
#include <mvkfl/util/exception.h>
#include <mvkfl/uuid/uuid.h>

#include <string>

#include "../support/fork_child.h"
#include "../temp_folder.h"

using mvkfl::uuid::Uuid;
using mvkfl::uuid::Uuids;

namespace {

const std::string kKey = "SOFTWARE\\Morvik-OXT";

class IdentifierStore : public ::testing::Test {
 protected:
  // The store is process-wide: each test starts from the one a fresh process finds.
  IdentifierStore() { mvkfl::test_hooks::ResetIdentifiers(); }

  std::string File(const std::string& name) const { return folder_ / name; }

  mvkfl::test::TempFolder folder_;
};

bool Stored(const std::string& name) { return mvkfl::registry::Exists(HKEY_LOCAL_MACHINE, name, kKey); }

}  // namespace

TEST_F(IdentifierStore, ValuesMoveBetweenTheStoreAndTheRegistry) {
  Uuids& store = Uuids::GetInstance();
  EXPECT_EQ(store.Get(Uuid::Agent), std::optional<std::string>(""));
  EXPECT_EQ(store.Get(static_cast<Uuid>(5)), std::nullopt);
  store.Set(static_cast<Uuid>(5), "ignored");
  EXPECT_EQ(store.Get(static_cast<Uuid>(5)), std::nullopt);

  // Neither nullopt, nor an unknown number, nor an identifier that was never given a value
  // touches the registry.
  store.Write(std::nullopt);
  store.Write(static_cast<Uuid>(5));
  store.Write(Uuid::Install);
  EXPECT_FALSE(mvkfl::registry::Exists(HKEY_LOCAL_MACHINE, "", kKey));

  // Only the agent's identifier is in the registry: Read leaves the installation's as it was.
  mvkfl::registry::Set(HKEY_LOCAL_MACHINE, std::string("agent-1"), "AgentUUID", kKey);
  store.Set(Uuid::Install, "install-0");
  store.Read();
  EXPECT_EQ(store.Get(Uuid::Agent), std::optional<std::string>("agent-1"));
  EXPECT_EQ(store.Get(Uuid::Install), std::optional<std::string>("install-0"));
  EXPECT_FALSE(Stored("InstallUUID"));

  store.Write(Uuid::Install);
  EXPECT_EQ(mvkfl::registry::GetString(HKEY_LOCAL_MACHINE, "InstallUUID", kKey), "install-0");

  // A value that was set, even to "", is written as it stands.
  store.Set(Uuid::Agent, "");
  store.Write(Uuid::Agent);
  EXPECT_EQ(mvkfl::registry::GetString(HKEY_LOCAL_MACHINE, "AgentUUID", kKey), "");
}

TEST_F(IdentifierStore, WriteAfterReadKeepsTheStoredValue) {
  mvkfl::registry::Set(HKEY_LOCAL_MACHINE, std::string("agent-7"), "AgentUUID", kKey);
  Uuids& store = Uuids::GetInstance();
  store.Read();
  store.Write(Uuid::Agent);  // known through Read
  store.Write(Uuid::Install);  // still unknown: nothing written
  EXPECT_EQ(mvkfl::registry::GetString(HKEY_LOCAL_MACHINE, "AgentUUID", kKey), "agent-7");
  EXPECT_FALSE(Stored("InstallUUID"));
}

TEST_F(IdentifierStore, RegistryFailuresAreRewrapped) {
  // A value of the wrong type cannot be read as text.
  mvkfl::registry::Set(HKEY_LOCAL_MACHINE, 42, "AgentUUID", kKey);
  try {
    Uuids::GetInstance().Read();
    FAIL() << "no exception";
  } catch (const mvkfl::util::Exception& e) {
    EXPECT_EQ(std::string(e.what()),
              "Failed to read UUID: Failed to get the size for subkey 'SOFTWARE\\Morvik-OXT' for value 'AgentUUID' "
              "with error: 'Data of this type is not supported.'");
    EXPECT_EQ(e.file, "src/util/win/uuid");
  }
}

TEST_F(IdentifierStore, TwoProcessesSeeTheSameIdentifiers) {
  // Each side is its own process with its own store; the parent touches the registry only after
  // both children are done.
  const auto writer = testing_support::RunInChild([](std::string&) {
    Uuids::GetInstance().Set(Uuid::Agent, "5f0c7a1e-agent");
    Uuids::GetInstance().Set(Uuid::Install, "9b2d4c3f-install");
    Uuids::GetInstance().Write(Uuid::Agent);
    Uuids::GetInstance().Write(Uuid::Install);
    return 0;
  });
  ASSERT_EQ(writer.status, 0) << writer.output;
  const auto reader = testing_support::RunInChild([](std::string& out) {
    Uuids::GetInstance().Read();
    out = *Uuids::GetInstance().Get(Uuid::Agent) + " " + *Uuids::GetInstance().Get(Uuid::Install);
    return 0;
  });
  ASSERT_EQ(reader.status, 0) << reader.output;
  EXPECT_EQ(reader.output, "5f0c7a1e-agent 9b2d4c3f-install");
  Uuids::GetInstance().Read();
  EXPECT_EQ(Uuids::GetInstance().Get(Uuid::Install), std::optional<std::string>("9b2d4c3f-install"));
}
