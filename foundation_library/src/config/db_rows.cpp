// Row operations: settings by actor precedence, inventory, actor registration and the agent's id.
#include "config/db.h"

#include "config/db_statement.h"
#include "config/statements.h"

namespace mvkfl::config {

namespace {

// Must equal the id that InsertDefaultActors registers, since settings written without an actor
// reference it.
constexpr const char* kAuthority = "mvk-authority";

// Without a user: the agent beats the authority and plain actors are not seen.
constexpr const char* kGetSettingPlain =
    "SELECT s.value FROM settings AS s JOIN actors AS a ON a.actorId = s.actorId "
    "WHERE s.key = :key AND a.type != 'actor' "
    "ORDER BY CASE a.type WHEN 'agent' THEN 1 WHEN 'authority' THEN 2 END LIMIT 1;";

// A known user: the user's own actor first, then the agent, then the authority.
constexpr const char* kGetSettingUser =
    "SELECT s.value FROM settings AS s JOIN actors AS a ON a.actorId = s.actorId "
    "LEFT JOIN users AS u ON u.actorId = s.actorId AND u.username = :username "
    "WHERE s.key = :key AND (a.type != 'actor' OR u.username IS NOT NULL) "
    "ORDER BY CASE WHEN u.username IS NOT NULL THEN 0 ELSE 1 END, "
    "CASE a.type WHEN 'actor' THEN 1 WHEN 'agent' THEN 2 WHEN 'authority' THEN 3 END LIMIT 1;";

// A user the users table does not hold: any plain actor, then the agent, then the authority.
constexpr const char* kGetSettingUnknownUser =
    "SELECT s.value FROM settings AS s JOIN actors AS a ON a.actorId = s.actorId "
    "LEFT JOIN users AS u ON u.actorId = s.actorId AND u.username = :username "
    "WHERE s.key = :key "
    "ORDER BY CASE WHEN u.username IS NOT NULL THEN 0 ELSE 1 END, "
    "CASE a.type WHEN 'actor' THEN 1 WHEN 'agent' THEN 2 WHEN 'authority' THEN 3 END LIMIT 1;";

// Returns a reference to the argument itself when it is not empty, so the result must not outlive
// the argument.
const std::string& ActorOrAuthority(const std::string& actorId) {
  static const std::string authority = kAuthority;
  return actorId.empty() ? authority : actorId;
}

}  // namespace

// Say a key has the value A from the agent, B from the authority and C from joe's actor. No
// username gives A. The username joe gives C. A username missing from users also gives C, since
// there any plain actor counts; when several plain actors have the key, the query sets no order
// among them.
std::optional<std::string> Db::GetSetting(const std::string& key, const std::string& username) {
  // The user lookup runs on the same connection as the read.
  return ReadConsistent([&](sqlite3* c) {
    const char* sql = kGetSettingPlain;
    if (!username.empty()) sql = FindUser(c, username) ? kGetSettingUser : kGetSettingUnknownUser;
    auto statement = detail::Prepare(c, sql, "Failed to prepare statement to get setting: {}");
    detail::BindText(c, statement.get(), detail::ParameterIndex(c, statement.get(), ":key"), key,
                     "Failed to bind key: {}");
    // The query without a user has no :username parameter, so it is bound just for the other two.
    if (!username.empty())
      detail::BindText(c, statement.get(), detail::ParameterIndex(c, statement.get(), ":username"), username,
                       "Failed to bind username: {}");
    return StepText(c, statement.get(), 0);
  });
}

// actorId is NOT NULL, so a missing value can only mean that no row matched.
bool Db::FindUser(sqlite3* connection, const std::string& username) {
  auto statement = detail::Prepare(connection, "SELECT actorId FROM users WHERE username = ?;",
                                   "Failed to prepare statement to look up username: {}");
  detail::BindText(connection, statement.get(), 1, username, "Failed to bind username: {}");
  return StepText(connection, statement.get(), 0).has_value();
}

// Inventory has one value per name and no actors, so no precedence applies.
std::optional<std::string> Db::GetInventory(const std::string& name) {
  return ReadConsistent([&](sqlite3* c) {
    auto statement = detail::Prepare(c, "SELECT value FROM inventory WHERE name = ?;",
                                     "Failed to prepare statement to get inventory: {}");
    detail::BindText(c, statement.get(), 1, name, "Failed to bind inventory name: {}");
    return StepText(c, statement.get(), 0);
  });
}

// nullopt when there is no agent. A loaded document can cause that by using "mvk-agent" as the id
// of a plain actor and naming no agent: the default insert is then ignored.
std::optional<std::string> Db::GetAgentActorId(sqlite3* connection) {
  auto statement = detail::Prepare(connection, "SELECT actorId FROM actors WHERE type = 'agent' LIMIT 1;",
                                   "Failed to prepare statement to get agent actor ID: {}");
  return StepText(connection, statement.get(), 0);
}

// The actor must already be registered, or the foreign key rejects the row. Statement positions
// are key, actor, value, which differs from the order of the arguments here.
bool Db::SetSetting(const std::string& key, const std::string& value, const std::string& actorId) {
  const std::string& actor = ActorOrAuthority(actorId);
  // Checked on the way in because Serialize dumps strictly: one stored value with invalid UTF-8
  // would make the whole document fail.
  detail::RequireUtf8(key, "Setting key");
  detail::RequireUtf8(value, "Setting value");
  detail::RequireUtf8(actor, "Actor ID");
  sqlite3* c = connection_.get();
  auto statement = detail::Prepare(c, detail::kUpsertSetting, "Failed to prepare statement to set setting: {}");
  detail::BindText(c, statement.get(), 1, key, "Failed to bind settings query: {}");
  detail::BindText(c, statement.get(), 2, actor, "Failed to bind settings query: {}");
  detail::BindText(c, statement.get(), 3, value, "Failed to bind settings query: {}");
  detail::StepDone(c, statement.get(), "Failed to set setting: {}");
  // Counts the rows of the latest completed write on this connection, so it must be read before
  // another write runs there. The store lock taken by the callers in config.cpp keeps other
  // writers out.
  return sqlite3_changes(c) > 0;
}

bool Db::SetInventory(const std::string& name, const std::string& value) {
  detail::RequireUtf8(name, "Inventory name");
  detail::RequireUtf8(value, "Inventory value");
  sqlite3* c = connection_.get();
  auto statement =
      detail::Prepare(c, detail::kUpsertInventory, "Failed to prepare statement to set inventory: {}");
  detail::BindText(c, statement.get(), 1, name, "Failed to bind inventory query: {}");
  detail::BindText(c, statement.get(), 2, value, "Failed to bind inventory query: {}");
  detail::StepDone(c, statement.get(), "Failed to set inventory: {}");
  return sqlite3_changes(c) > 0;
}

bool Db::RemoveSetting(const std::string& key, const std::string& actorId) {
  sqlite3* c = connection_.get();
  auto statement = detail::Prepare(c, "DELETE FROM settings WHERE key = ? AND actorId = ?;",
                                   "Failed to prepare statement to remove setting: {}");
  detail::BindText(c, statement.get(), 1, key, "Failed to bind remove setting query: {}");
  // The same substitution as in SetSetting, so a setting written with an empty actorId is also
  // removed with one.
  detail::BindText(c, statement.get(), 2, ActorOrAuthority(actorId), "Failed to bind remove setting query: {}");
  detail::StepDone(c, statement.get(), "Failed to remove setting: {}");
  // Removing a missing row is no error: the count is 0, the result is false, and config.cpp then
  // notifies nobody.
  return sqlite3_changes(c) > 0;
}

bool Db::RemoveInventory(const std::string& name) {
  sqlite3* c = connection_.get();
  auto statement = detail::Prepare(c, "DELETE FROM inventory WHERE name = ?;",
                                   "Failed to prepare statement to remove inventory: {}");
  detail::BindText(c, statement.get(), 1, name, "Failed to bind inventory name: {}");
  detail::StepDone(c, statement.get(), "Failed to remove inventory: {}");
  return sqlite3_changes(c) > 0;
}

void Db::AddActor(ActorType type, const std::string& actorId, const std::vector<std::string>& usernames) {
  sqlite3* c = connection_.get();
  // A savepoint works both inside a transaction and without one, where BEGIN would fail in the
  // first case. Without an outer transaction, releasing it commits.
  detail::Exec(c, "SAVEPOINT AddActor;", "Failed to create add actor savepoint: {}");
  try {
    // An id that already exists keeps its stored type, and the usernames are still attached to it.
    InsertActor(type, actorId);
    auto statement = detail::Prepare(c, detail::kUpsertUser, "Failed to prepare statement to add user: {}");
    for (const auto& username : usernames) {
      // Empty names are skipped, while an invalid one throws and undoes the actor and the users
      // added before it.
      if (username.empty()) continue;
      detail::RequireUtf8(username, "Username");
      detail::BindText(c, statement.get(), 1, username, "Failed to bind add user query: {}");
      detail::BindText(c, statement.get(), 2, actorId, "Failed to bind add user query: {}");
      detail::StepDone(c, statement.get(), "Failed to add user: {}");
      // Needed before the next name can be bound to the same statement.
      detail::ResetStatement(statement.get());
    }
    // Finalizes the statement first, so that none is open when the savepoint is released.
    statement.reset();
    detail::Exec(c, "RELEASE SAVEPOINT AddActor;", "Failed to release savepoint: {}");
  } catch (...) {
    // Rolling back to a savepoint undoes its work but keeps it open, so the release is needed too;
    // otherwise a transaction started by it would stay open. Results are ignored so that the first
    // error is the one that leaves.
    detail::ExecIgnoringResult(c, "ROLLBACK TO SAVEPOINT AddActor;");
    detail::ExecIgnoringResult(c, "RELEASE SAVEPOINT AddActor;");
    throw;
  }
}

// Must not be called inside a transaction, because it begins its own.
void Db::UpdateAgentActorId(const std::string& newId) {
  if (newId.empty()) detail::Fail("Actor ID cannot be empty");
  detail::RequireUtf8(newId, "Actor ID");
  sqlite3* c = connection_.get();
  const auto agent = GetAgentActorId(c);
  // The agent already has this id, so there is nothing to rename and no transaction is opened.
  if (agent && *agent == newId) return;
  detail::Exec(c, "BEGIN TRANSACTION;", "Failed to begin update agent actor ID transaction: {}");
  try {
    {
      // A plain actor that already uses the id goes, with its users and settings (cascades).
      auto statement = detail::Prepare(c, "DELETE FROM actors WHERE type = 'actor' AND actorId = ?;",
                                       "Failed to prepare statement to delete conflicting actor: {}");
      detail::BindText(c, statement.get(), 1, newId, "Failed to bind actor ID for delete: {}");
      // Has to precede the rename: the id is the primary key of actors, and the plain actor's
      // settings could also clash with the agent's on (key, actorId). The authority is not
      // deleted, so renaming the agent to its id fails on the primary key and is rolled back.
      detail::StepDone(c, statement.get(), "Failed to delete conflicting actor: {}");
    }
    // Renaming "mvk-agent" to "a7" turns the settings row (k, mvk-agent) into (k, a7) with its
    // value kept.
    if (agent) {
      // The agent's users and settings follow it through the update cascade.
      auto statement = detail::Prepare(c, "UPDATE actors SET actorId = ? WHERE type = 'agent';",
                                       "Failed to prepare statement to update agent actor ID: {}");
      detail::BindText(c, statement.get(), 1, newId, "Failed to bind agent actor ID: {}");
      detail::StepDone(c, statement.get(), "Failed to update agent actor ID: {}");
    } else {
      // With no agent row there is nothing to rename, so one is created under the new id.
      InsertActor(ActorType::Agent, newId);
    }
    // The statements above are scoped to their blocks, so they are finalized by now. A failing
    // commit also ends in the rollback below, which brings back the deleted actor and the old id.
    detail::Exec(c, "COMMIT;", "Failed to commit update agent actor ID transaction: {}");
  } catch (...) {
    detail::ExecIgnoringResult(c, "ROLLBACK;");
    throw;
  }
}

}  // namespace mvkfl::config
