#include "registry/hive.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <cctype>
#include <chrono>
#include <cstring>

#include "file_info.h"
#include "registry/seed.h"

namespace win32::registry {
namespace {

// Other processes may hold a hive for a while (a long enumeration or a slow disk); a registry
// call waits for them rather than failing.
constexpr int kBusyTimeoutMs = 30000;
// 1: the tables and the seed; 2: vals_by_key, the values of a key in id order.
constexpr int kSeeded = 1;
constexpr int kSchemaVersion = 2;

// A zero-length blob must still bind as a blob, not as NULL.
const BYTE kEmpty = 0;

// Created once and kept for the life of the process. A locale of its own keeps setlocale()
// elsewhere from changing how names fold, which matters because folded names are stored in the
// file.
locale_t FoldLocale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

// Uppercases one UTF-16 unit into exactly one unit, so folding keeps a name's length. Surrogates
// pass unchanged, which leaves characters beyond U+FFFF case-sensitive. Without a locale, ASCII
// alone is folded.
char16_t FoldUnit(char16_t unit) {
  if (unit < 0x80) return unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - 0x20) : unit;
  if (unit >= 0xD800 && unit <= 0xDFFF) return unit;
  const locale_t locale = FoldLocale();
  if (locale == static_cast<locale_t>(nullptr)) return unit;
  const wint_t upper = towupper_l(unit, locale);
  return upper <= 0xFFFF ? static_cast<char16_t>(upper) : unit;
}

// The kernel's id for the current boot, without its trailing newline; empty when it cannot be
// read.
std::string BootId() {
  char buf[64] = {};
  const int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  std::string id(buf, n > 0 ? static_cast<size_t>(n) : 0);
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

// "a/b/hive" gives "a/b", "/hive" gives "/", and a bare "hive" gives ".".
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// AT_EACCESS tests the effective user, the identity that open() uses; plain access() would test
// the real one.
bool CanAccess(const std::string& path, int mode) {
  return ::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0;
}

using win32::detail::UniqueFd;

bool WriteAll(int fd, const BYTE* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The database file as SQLite holds it open: the hive is read through SQLite's own descriptor,
// because closing any other descriptor of it would drop the process's locks on it.
sqlite3_file* MainFile(sqlite3* db) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
      file->pMethods == nullptr)
    return nullptr;
  return file;
}

// The header's change counter, which every commit that changes the file moves on.
constexpr int kChangeCounterOffset = 24;

bool ChangeCounter(sqlite3_file* file, uint32_t* counter) {
  return file->pMethods->xRead(file, counter, sizeof *counter, kChangeCounterOffset) == SQLITE_OK;
}

// The counter of the published copy, when it is a regular file of this account.
bool PublishedCounter(const std::string& path, uint32_t* counter) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  return fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
         ::pread(fd.get(), counter, sizeof *counter, kChangeCounterOffset) == static_cast<ssize_t>(sizeof *counter);
}

// Writes a whole copy of file under a name of its own beside target and renames it over target,
// so that a reader opens either the old copy or the new one, each complete and never changed again.
bool PublishCopy(sqlite3_file* file, const std::string& target) {
  sqlite3_int64 size = 0;
  if (file->pMethods->xFileSize(file, &size) != SQLITE_OK) return false;
  // Publishers take turns under the hive's write lock, so a file under this name is a leftover of
  // one that was killed.
  const std::string temporary = target + ".new";
  (void)::unlink(temporary.c_str());
  bool done = false;
  {
    const UniqueFd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (out.get() < 0) return false;
    // Independent of the umask: every account reads it.
    done = ::fchmod(out.get(), 0644) == 0;
    std::vector<BYTE> buffer(64 << 10);
    for (sqlite3_int64 at = 0; done && at < size;) {
      const int n = static_cast<int>(std::min<sqlite3_int64>(static_cast<sqlite3_int64>(buffer.size()), size - at));
      done = file->pMethods->xRead(file, buffer.data(), n, at) == SQLITE_OK &&
             WriteAll(out.get(), buffer.data(), static_cast<size_t>(n));
      at += n;
    }
    done = done && ::fsync(out.get()) == 0;
  }
  if (done) done = ::rename(temporary.c_str(), target.c_str()) == 0;
  if (!done) {
    (void)::unlink(temporary.c_str());
    return false;
  }
  const UniqueFd folder(::open(DirectoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() >= 0) (void)::fsync(folder.get());
  return true;
}

// A file name as an SQLite URI path.
std::string UriPath(const std::string& path) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace

LONG StatusFromSqlite(int rc) noexcept {
  // The low byte of an extended result code is its primary code: SQLITE_BUSY_SNAPSHOT, 517 or
  // 0x205, becomes 5, SQLITE_BUSY.
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW: return ERROR_SUCCESS;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH: return ERROR_ACCESS_DENIED;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return ERROR_BUSY;
    case SQLITE_NOMEM: return ERROR_OUTOFMEMORY;
    case SQLITE_FULL: return ERROR_DISK_FULL;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_SCHEMA: return ERROR_REGISTRY_CORRUPT;
    case SQLITE_CANTOPEN: return ERROR_CANTOPEN;
    case SQLITE_TOOBIG: return ERROR_INVALID_PARAMETER;
    default: return ERROR_REGISTRY_IO_FAILED;
  }
}

// The lookup and sort key of a name. High bytes come first because SQLite compares blobs byte by
// byte: U+00C0 gives 00 C0 and U+0100 gives 01 00, in code unit order, while low bytes first would
// give C0 00 and 00 01 and reverse them. The unique indexes and the order of EnumKey rest on this
// form, so changing it would strand existing rows.
std::string FoldName(const std::u16string& name) {
  std::string out(name.size() * 2, '\0');
  for (size_t i = 0; i < name.size(); ++i) {
    const char16_t unit = FoldUnit(name[i]);
    out[2 * i] = static_cast<char>(unit >> 8);
    out[2 * i + 1] = static_cast<char>(unit & 0xFF);
  }
  return out;
}

int64_t FileTimeNow() noexcept {
  using namespace std::chrono;
  const auto since1970 = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
  // FILETIME counts 100 ns ticks from 1601, and the constant is the distance to 1970. One second
  // after the Unix epoch is 10000000 ticks, giving 116444736010000000.
  return since1970 + 116444736000000000LL;
}

// Prepared statements live as long as the connection; each is reset when a Query ends.
struct Hive::StatementCache {
  // Keyed by the address of the SQL text, not its characters. Statements must therefore be string
  // literals or otherwise outlive the connection unchanged; a reused buffer would fetch the
  // statement of its earlier text.
  std::unordered_map<const char*, sqlite3_stmt*> map;
  ~StatementCache() {
    for (auto& entry : map) sqlite3_finalize(entry.second);
  }
};

// One use of a cached statement: binds its parameters in order and steps it.
class Hive::Query {
 public:
  // Two live Query objects with the same SQL share one statement, and the end of one resets the
  // other. Finish the first before starting such a second.
  Query(Hive& hive, const char* sql) : stmt_(hive.Prepare(sql)) {}
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  ~Query() {
    // The reset ends the statement's hold on the database, and clearing the bindings drops
    // pointers to caller memory that may be gone before the next use.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

  // SQLite numbers parameters from 1, hence the increment before use. Calls must follow the order
  // of the question marks in the SQL.
  Query& Int(int64_t v) { return Check(sqlite3_bind_int64(stmt_, ++index_, v)); }
  Query& Blob(const void* data, size_t size) {
    // SQLITE_STATIC means no copy is made, so the bytes must live until stepping is over. A
    // temporary such as FoldName(name) is fine when Step or Run ends the same expression, but not
    // when it follows in a later statement.
    return Check(sqlite3_bind_blob64(stmt_, ++index_, size ? data : &kEmpty, size, SQLITE_STATIC));
  }
  Query& Blob(const std::string& s) { return Blob(s.data(), s.size()); }
  Query& Name(const std::u16string& s) { return Blob(s.data(), s.size() * sizeof(char16_t)); }
  Query& Text(const char* s) { return Check(sqlite3_bind_text(stmt_, ++index_, s, -1, SQLITE_STATIC)); }

  // True when a row is ready, false when the statement is done.
  bool Step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw SqlError{rc};
  }
  void Run() {
    while (Step()) {
    }
  }

  int64_t ColumnInt(int i) { return sqlite3_column_int64(stmt_, i); }
  Bytes ColumnBytes(int i) {
    const auto* p = static_cast<const BYTE*>(sqlite3_column_blob(stmt_, i));
    const int n = sqlite3_column_bytes(stmt_, i);
    return p != nullptr && n > 0 ? Bytes(p, p + n) : Bytes();
  }
  void ColumnBytes(int i, Bytes* out) {
    const auto* p = static_cast<const BYTE*>(sqlite3_column_blob(stmt_, i));
    const int n = sqlite3_column_bytes(stmt_, i);
    if (p != nullptr && n > 0)
      out->assign(p, p + n);
    else
      out->clear();
  }
  void ColumnName(int i, std::u16string* out) {
    const void* p = sqlite3_column_blob(stmt_, i);
    const size_t n = static_cast<size_t>(sqlite3_column_bytes(stmt_, i)) / sizeof(char16_t);
    out->resize(n);
    if (n) std::memcpy(out->data(), p, n * sizeof(char16_t));
  }
  std::u16string ColumnName(int i) {
    const void* p = sqlite3_column_blob(stmt_, i);
    const size_t n = static_cast<size_t>(sqlite3_column_bytes(stmt_, i)) / sizeof(char16_t);
    std::u16string out(n, u'\0');
    if (n) std::memcpy(out.data(), p, n * sizeof(char16_t));
    return out;
  }

 private:
  Query& Check(int rc) {
    if (rc != SQLITE_OK) throw SqlError{rc};
    return *this;
  }

  // Borrowed from the statement cache, which finalizes it.
  sqlite3_stmt* stmt_;
  int index_ = 0;
};

namespace {

// Bumped in the child of every fork(): a connection made under an older generation is the
// parent's. Checked on every call, where getpid() would be a system call each time.
std::atomic<unsigned> forks{0};

unsigned ForkGeneration() {
  // The static registers the handler once. Connect calls this before it opens anything, so the
  // handler is in place before a first connection can be carried over a fork.
  static const int registered = ::pthread_atfork(nullptr, nullptr, [] { forks.fetch_add(1, std::memory_order_relaxed); });
  (void)registered;
  return forks.load(std::memory_order_relaxed);
}

}  // namespace

Hive::Hive(std::string path, Kind kind) : path_(std::move(path)), kind_(kind) {}

Hive::~Hive() {
  if (generation_ == ForkGeneration())
    Disconnect();
  else
    Abandon();
}

LONG Hive::Open(const std::string& path, Kind kind, std::shared_ptr<Hive>* out) {
  std::shared_ptr<Hive> hive(new Hive(path, kind));
  // Declared after hive, so on failure the mutex is unlocked before the object that holds it is
  // destroyed.
  std::lock_guard<std::mutex> lock(hive->mutex_);
  const LONG status = hive->Connect();
  if (status != ERROR_SUCCESS) return status;
  *out = std::move(hive);
  return ERROR_SUCCESS;
}

// A connection made before fork() belongs to the parent: SQLite forbids using it in the child, and
// closing it could disturb the parent's locks. The child drops it unclosed and connects anew.
void Hive::Abandon() noexcept {
  (void)statements_.release();
  db_ = nullptr;
}

void Hive::Disconnect() noexcept {
  // Statements are finalized before the close, since they belong to the connection. Calling this
  // again, or with no connection, does nothing.
  statements_.reset();
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

LONG Hive::Connect() {
  generation_ = ForkGeneration();
  listing_ = Listing{};
  cursor_ = EnumCursor{};
  readable_ = false;
  const bool machine = kind_ == Kind::Machine;
  const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    (void)::fchmod(fd, 0600);
    ::close(fd);
  } else if (errno != EEXIST) {
    if (errno == EACCES && machine) return ConnectReadable();
    return static_cast<LONG>(errno_to_win32(errno));
  } else {
    // An existing hive is only used when it is a file of this account, never a link. Another
    // account reads the machine hive's published copy instead, never the file its owner locks.
    const int existing = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (existing < 0) {
      if (errno == EACCES && machine) return ConnectReadable();
      return errno == ELOOP ? ERROR_ACCESS_DENIED : static_cast<LONG>(errno_to_win32(errno));
    }
    struct stat st {};
    const bool regular = ::fstat(existing, &st) == 0 && S_ISREG(st.st_mode);
    const bool own = regular && st.st_uid == ::geteuid();
    // A hive that others could once read is theirs to read no more.
    if (own && (st.st_mode & 07777) != 0600) (void)::fchmod(existing, 0600);
    ::close(existing);
    if (!own) return regular && st.st_uid == 0 && machine ? ConnectReadable() : ERROR_ACCESS_DENIED;
  }
  if (!CanAccess(path_, R_OK)) return ERROR_ACCESS_DENIED;
  // The rollback journal lives beside the file, so writing needs the folder too.
  writable_ = CanAccess(path_, W_OK) && CanAccess(DirectoryOf(path_), W_OK | X_OK);
  const int flags = (writable_ ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_NOMUTEX |
                    SQLITE_OPEN_NOFOLLOW;
  int rc = sqlite3_open_v2(path_.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    Disconnect();
    return StatusFromSqlite(rc);
  }
  statements_ = std::make_unique<StatementCache>();
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  try {
    Exec("PRAGMA foreign_keys=ON");
  } catch (const SqlError& e) {
    Disconnect();
    return StatusFromSqlite(e.rc);
  }
  LONG status;
  if (writable_) {
    status = SetUp();
  } else {
    // A hive nobody has set up yet cannot be read by a process that may not set it up.
    auto check = [this] {
      Query q(*this, "PRAGMA user_version");
      return q.Step() && q.ColumnInt(0) >= kSeeded ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
    };
    status = RunLocked(false, check);
  }
  if (status != ERROR_SUCCESS) Disconnect();
  return status;
}

// The published copy of the machine hive, opened as the immutable file it is: its publisher never
// changes it but replaces it whole, so reading it takes no lock, and Begin connects anew when it
// has been replaced.
LONG Hive::ConnectReadable() {
  const std::string path = ReadablePath(path_);
  {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        (st.st_uid != 0 && st.st_uid != ::geteuid()))
      return ERROR_ACCESS_DENIED;
    readableDev_ = st.st_dev;
    readableIno_ = st.st_ino;
  }
  writable_ = false;
  const std::string uri = "file:" + UriPath(path) + "?immutable=1";
  const int rc = sqlite3_open_v2(uri.c_str(), &db_,
                                 SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                                 nullptr);
  if (rc != SQLITE_OK) {
    Disconnect();
    return StatusFromSqlite(rc);
  }
  statements_ = std::make_unique<StatementCache>();
  readable_ = true;
  LONG status = ERROR_ACCESS_DENIED;
  try {
    Query q(*this, "PRAGMA user_version");
    if (q.Step() && q.ColumnInt(0) >= kSeeded) status = ERROR_SUCCESS;
  } catch (const SqlError& e) {
    status = StatusFromSqlite(e.rc);
  }
  if (status != ERROR_SUCCESS) Disconnect();
  return status;
}

bool Hive::ReadableReplaced() const {
  struct stat st {};
  return ::lstat(ReadablePath(path_).c_str(), &st) == 0 && (st.st_dev != readableDev_ || st.st_ino != readableIno_);
}

// Runs fn in a read transaction in which every write fails, and again in a write transaction when
// it had something to write: a process that finds everything in place takes no write lock.
template <class F>
LONG Hive::RunReadFirst(F& fn) {
  try {
    Exec("PRAGMA query_only=1");
  } catch (const SqlError& e) {
    return StatusFromSqlite(e.rc);
  }
  struct Writable {
    Hive& hive;
    ~Writable() {
      try {
        hive.Exec("PRAGMA query_only=0");
      } catch (const SqlError&) {
        // The connection refuses writes: they fail as on a hive this process may not write.
      }
    }
  };
  bool write = false;
  LONG status;
  {
    const Writable restore{*this};
    status = Begin(false);
    if (status != ERROR_SUCCESS) return status;
    try {
      status = fn();
      if (End(true) != ERROR_SUCCESS) status = StatusFromSqlite(lastRc_);
    } catch (const SqlError& e) {
      End(false);
      write = (e.rc & 0xFF) == SQLITE_READONLY;
      status = StatusFromSqlite(e.rc);
    } catch (...) {
      End(false);
      throw;
    }
  }
  return write ? RunLocked(true, fn) : status;
}

LONG Hive::SetUp() {
  bool current = true;
  auto init = [this, &current] {
    Initialize();
    current = ReadableIsCurrent();
    return static_cast<LONG>(ERROR_SUCCESS);
  };
  const LONG status = RunReadFirst(init);
  if (status == ERROR_SUCCESS && !current) Publish();
  return status;
}

// Inside a transaction: whether the published copy shows the hive as it stands.
bool Hive::ReadableIsCurrent() {
  if (kind_ != Kind::Machine) return true;
  sqlite3_file* file = MainFile(db_);
  uint32_t mine = 0, published = 0;
  return file == nullptr || !ChangeCounter(file, &mine) || (PublishedCounter(ReadablePath(path_), &published) && mine == published);
}

// After a change: a new copy for the other accounts. The write lock keeps the file as it is while
// it is copied and orders the publishers, so the last copy shows the last change. A copy that
// fails leaves the old one, which the next change or the next process to connect replaces.
void Hive::Publish() noexcept {
  if (kind_ != Kind::Machine || !writable_ || readable_ || db_ == nullptr) return;
  try {
    Query(*this, "BEGIN IMMEDIATE").Run();
    if (!ReadableIsCurrent()) {
      if (sqlite3_file* file = MainFile(db_)) (void)PublishCopy(file, ReadablePath(path_));
    }
  } catch (...) {
  }
  End(false);
}

void Hive::Initialize() {
  int64_t version;
  {
    Query q(*this, "PRAGMA user_version");
    version = q.Step() ? q.ColumnInt(0) : 0;
  }
  const bool fresh = version < kSeeded;
  if (fresh) {
    Exec(
        "CREATE TABLE IF NOT EXISTS keys("
        " id INTEGER PRIMARY KEY AUTOINCREMENT,"
        " parent INTEGER REFERENCES keys(id) ON DELETE CASCADE,"
        " name BLOB NOT NULL, fold BLOB NOT NULL,"
        " volatile INTEGER NOT NULL DEFAULT 0, written INTEGER NOT NULL DEFAULT 0);"
        "CREATE UNIQUE INDEX IF NOT EXISTS keys_by_name ON keys(parent, fold);"
        "CREATE TABLE IF NOT EXISTS vals("
        " id INTEGER PRIMARY KEY AUTOINCREMENT,"
        " key INTEGER NOT NULL REFERENCES keys(id) ON DELETE CASCADE,"
        " name BLOB NOT NULL, fold BLOB NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL);"
        "CREATE UNIQUE INDEX IF NOT EXISTS vals_by_name ON vals(key, fold);"
        "CREATE TABLE IF NOT EXISTS meta(k TEXT PRIMARY KEY, v TEXT NOT NULL);");
    Query(*this, "INSERT OR IGNORE INTO keys(id, parent, name, fold, written) VALUES(1, NULL, ?, ?, ?)")
        .Blob(nullptr, 0)
        .Blob(nullptr, 0)
        .Int(FileTimeNow())
        .Run();
  }
  if (version < kSchemaVersion) Exec("CREATE INDEX IF NOT EXISTS vals_by_key ON vals(key)");
  // Volatile keys last until the machine restarts.
  const std::string boot = BootId();
  std::string stored;
  {
    Query q(*this, "SELECT v FROM meta WHERE k = 'boot'");
    if (q.Step()) {
      const Bytes v = q.ColumnBytes(0);
      stored.assign(v.begin(), v.end());
    }
  }
  if (stored != boot) {
    Query(*this, "DELETE FROM keys WHERE volatile <> 0").Run();
    Query(*this, "INSERT OR REPLACE INTO meta(k, v) VALUES('boot', ?)").Text(boot.c_str()).Run();
  }
  if (fresh) {
    if (kind_ == Kind::Machine)
      SeedMachineHive(*this);
    else
      SeedUserHive(*this);
  }
  if (version < kSchemaVersion) Exec("PRAGMA user_version=2");
  if (kind_ == Kind::Machine) {
    factKeys_ = FactKeys(*this);
    pendingFacts_ = kMirrors | kProfiles;
    // A new hive holds them from the start, for the accounts that may only read it.
    if (fresh) {
      RefreshFacts(*this, pendingFacts_);
      pendingFacts_ = 0;
    }
  }
}

unsigned Hive::PendingFactsAt(int64_t id) const {
  if (pendingFacts_ == 0) return 0;
  const auto it = factKeys_.find(id);
  // The facts kept at this key that still await a refresh: a key mapped to kMirrors | kProfiles
  // yields just kProfiles once the mirrors are done.
  return it == factKeys_.end() ? 0 : it->second & pendingFacts_;
}

void Hive::TakeFacts(unsigned facts) {
  std::lock_guard<std::mutex> lock(mutex_);
  const unsigned todo = facts & pendingFacts_;
  if (todo == 0 || !writable_) return;
  auto take = [this, todo] {
    RefreshFacts(*this, todo);
    return static_cast<LONG>(ERROR_SUCCESS);
  };
  if (RunReadFirst(take) == ERROR_SUCCESS) pendingFacts_ &= ~todo;
}

// Returns false and leaves *value as it was when the key is absent, which differs from a stored
// empty text.
bool Hive::GetMeta(const std::string& key, std::string* value) {
  Query q(*this, "SELECT v FROM meta WHERE k = ?");
  q.Text(key.c_str());
  if (!q.Step()) return false;
  const Bytes v = q.ColumnBytes(0);
  value->assign(v.begin(), v.end());
  return true;
}

void Hive::SetMeta(const std::string& key, const std::string& value) {
  Query(*this, "INSERT OR REPLACE INTO meta(k, v) VALUES(?, ?)").Text(key.c_str()).Text(value.c_str()).Run();
}

// Runs several statements separated by semicolons, as the schema needs, whereas Query compiles
// just the first. Nothing here enters the statement cache.
void Hive::Exec(const char* sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  sqlite3_free(message);
  if (rc != SQLITE_OK) throw SqlError{rc};
}

sqlite3_stmt* Hive::Prepare(const char* sql) {
  auto it = statements_->map.find(sql);
  if (it != statements_->map.end()) return it->second;
  sqlite3_stmt* stmt = nullptr;
  // PERSISTENT tells SQLite that the statement will be kept for long. A failed compile throws
  // before the cache is touched, so the next call tries anew.
  const int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) throw SqlError{rc};
  statements_->map.emplace(sql, stmt);
  return stmt;
}

LONG Hive::Begin(bool write) {
  if (generation_ != ForkGeneration()) {
    Abandon();
    const LONG status = Connect();
    if (status != ERROR_SUCCESS) return status;
  }
  if (readable_ && ReadableReplaced()) {
    Disconnect();
    const LONG status = Connect();
    if (status != ERROR_SUCCESS) return status;
  }
  if (db_ == nullptr) return ERROR_REGISTRY_IO_FAILED;
  if (write && !writable_) return ERROR_ACCESS_DENIED;
  try {
    Query(*this, write ? "BEGIN IMMEDIATE" : "BEGIN").Run();
  } catch (const SqlError& e) {
    return StatusFromSqlite(e.rc);
  }
  return ERROR_SUCCESS;
}

LONG Hive::End(bool commit) {
  if (commit) {
    lastRc_ = SQLITE_OK;
    try {
      Query(*this, "COMMIT").Run();
      return ERROR_SUCCESS;
    } catch (const SqlError& e) {
      lastRc_ = e.rc;
    }
  }
  // A COMMIT refused as busy leaves the transaction open, and the next BEGIN would fail.
  // Autocommit is off exactly while a transaction is open, so ROLLBACK is issued just when there
  // is one.
  if (!sqlite3_get_autocommit(db_)) {
    try {
      Query(*this, "ROLLBACK").Run();
    } catch (const SqlError&) {
      // Nothing more to undo: SQLite already ended the transaction.
    }
  }
  // A failed commit reports its own error, whatever the rollback did; a requested rollback reports
  // success.
  return commit ? StatusFromSqlite(lastRc_) : ERROR_SUCCESS;
}

// AUTOINCREMENT does not reuse ids, so the id of a deleted key cannot come to mean a newer key.
bool Hive::Alive(int64_t id) {
  Query q(*this, "SELECT 1 FROM keys WHERE id = ?");
  return q.Int(id).Step();
}

// Compares folded names, so "Software" and "SOFTWARE" find the same key. *id is written only on a
// match.
bool Hive::Child(int64_t parent, const std::u16string& name, int64_t* id) {
  Query q(*this, "SELECT id FROM keys WHERE parent = ? AND fold = ?");
  if (!q.Int(parent).Blob(FoldName(name)).Step()) return false;
  *id = q.ColumnInt(0);
  return true;
}

// The name must not exist under the parent in any case: the unique index rejects a duplicate and
// Run throws. EnsurePath therefore asks Child first.
int64_t Hive::AddChild(int64_t parent, const std::u16string& name, bool isVolatile) {
  const int64_t now = FileTimeNow();
  Query(*this, "INSERT INTO keys(parent, name, fold, volatile, written) VALUES(?, ?, ?, ?, ?)")
      .Int(parent)
      .Name(name)
      .Blob(FoldName(name))
      .Int(isVolatile ? 1 : 0)
      .Int(now)
      .Run();
  const int64_t id = sqlite3_last_insert_rowid(db_);
  Touch(parent);
  return id;
}

bool Hive::IsVolatile(int64_t id) {
  Query q(*this, "SELECT volatile FROM keys WHERE id = ?");
  return q.Int(id).Step() && q.ColumnInt(0) != 0;
}

bool Hive::HasChildren(int64_t id) {
  Query q(*this, "SELECT 1 FROM keys WHERE parent = ? LIMIT 1");
  return q.Int(id).Step();
}

void Hive::DeleteKey(int64_t id) {
  int64_t parent = 0;
  {
    Query q(*this, "SELECT parent FROM keys WHERE id = ?");
    // Read before the delete, while the row still exists. The root's NULL parent reads as 0, which
    // skips the Touch below.
    if (q.Int(id).Step()) parent = q.ColumnInt(0);
  }
  // Subkeys and values go with it (ON DELETE CASCADE).
  Query(*this, "DELETE FROM keys WHERE id = ?").Int(id).Run();
  if (parent != 0) Touch(parent);
}

// Empties the key but keeps its row, and so its id. The trees under its direct subkeys go by
// cascade.
void Hive::DeleteContents(int64_t id) {
  Query(*this, "DELETE FROM keys WHERE parent = ?").Int(id).Run();
  Query(*this, "DELETE FROM vals WHERE key = ?").Int(id).Run();
  Touch(id);
}

// On false neither *type nor *data has been changed.
bool Hive::GetValue(int64_t key, const std::u16string& name, DWORD* type, Bytes* data) {
  Query q(*this, "SELECT type, data FROM vals WHERE key = ? AND fold = ?");
  if (!q.Int(key).Blob(FoldName(name)).Step()) return false;
  *type = static_cast<DWORD>(q.ColumnInt(0));
  *data = q.ColumnBytes(1);
  return true;
}

// data may be null when size is 0, as Blob then binds an empty blob, which the NOT NULL column
// accepts.
void Hive::SetValue(int64_t key, const std::u16string& name, DWORD type, const BYTE* data, size_t size) {
  // An existing value keeps its name's case and its place in the enumeration order.
  Query(*this,
        "INSERT INTO vals(key, name, fold, type, data) VALUES(?, ?, ?, ?, ?) "
        "ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data")
      .Int(key)
      .Name(name)
      .Blob(FoldName(name))
      .Int(type)
      .Blob(data, size)
      .Run();
  Touch(key);
}

bool Hive::DeleteValue(int64_t key, const std::u16string& name) {
  Query(*this, "DELETE FROM vals WHERE key = ? AND fold = ?").Int(key).Blob(FoldName(name)).Run();
  // Has to be read before Touch, whose own UPDATE would replace the count.
  if (sqlite3_changes(db_) == 0) return false;
  Touch(key);
  return true;
}

KeyInfo Hive::Info(int64_t id) {
  KeyInfo info;
  {
    Query q(*this, "SELECT count(*), coalesce(max(length(name)), 0) FROM keys WHERE parent = ?");
    if (q.Int(id).Step()) {
      info.subkeys = static_cast<DWORD>(q.ColumnInt(0));
      info.maxSubkeyLen = static_cast<DWORD>(q.ColumnInt(1) / 2);
    }
  }
  // The key's values are read once for this and the enumeration that usually follows it.
  if (const Listing& l = ListingAt(id, 0); l.first == 0 && l.complete) {
    info.values = static_cast<DWORD>(l.names.size());
    for (size_t i = 0; i < l.names.size(); ++i) {
      info.maxValueNameLen = std::max(info.maxValueNameLen, static_cast<DWORD>(l.names[i].size()));
      info.maxValueLen = std::max(info.maxValueLen, static_cast<DWORD>(l.data[i].size()));
    }
  } else {
    Query q(*this,
            "SELECT count(*), coalesce(max(length(name)), 0), coalesce(max(length(data)), 0) "
            "FROM vals WHERE key = ?");
    if (q.Int(id).Step()) {
      info.values = static_cast<DWORD>(q.ColumnInt(0));
      info.maxValueNameLen = static_cast<DWORD>(q.ColumnInt(1) / 2);
      info.maxValueLen = static_cast<DWORD>(q.ColumnInt(2));
    }
  }
  Query q(*this, "SELECT written FROM keys WHERE id = ?");
  if (q.Int(id).Step()) info.written = q.ColumnInt(0);
  return info;
}

// This number changes when another connection commits, but not for this connection's own writes.
// The caches therefore compare writes_ beside it.
int64_t Hive::DataVersion() {
  Query q(*this, "PRAGMA data_version");
  return q.Step() ? q.ColumnInt(0) : -1;
}

// Continuing a walk seeks past the last folded name instead of counting rows from the start. With
// OFFSET alone, a walk over 1000 subkeys would skip 0 + 1 + ... + 999 = 499500 rows.
bool Hive::EnumKey(int64_t id, DWORD index, std::u16string* name, int64_t* written) {
  const int64_t version = DataVersion();
  const bool next = Continues(cursor_, id, index, version);
  // Cleared before the query, so a walk that ends or throws leaves no cursor behind and the next
  // call goes by OFFSET.
  cursor_.valid = false;
  const Bytes after = next ? cursor_.fold : Bytes();  // bound without a copy: kept until the query ends
  Query q(*this, next ? "SELECT name, written, fold FROM keys WHERE parent = ? AND fold > ? ORDER BY fold LIMIT 1"
                      : "SELECT name, written, fold FROM keys WHERE parent = ? ORDER BY fold LIMIT 1 OFFSET ?");
  q.Int(id);
  if (next)
    q.Blob(after.data(), after.size());
  else
    q.Int(index);
  if (!q.Step()) return false;
  *name = q.ColumnName(0);
  *written = q.ColumnInt(1);
  cursor_ = EnumCursor{true, id, index, q.ColumnBytes(2), version, writes_};
  return true;
}

const Hive::Listing& Hive::ListingAt(int64_t id, DWORD index) {
  const int64_t version = DataVersion();
  Listing& l = listing_;
  const bool current = l.valid && l.id == id && l.version == version && l.writes == writes_;
  if (current && (l.Holds(index) || l.Beyond(index))) return l;
  // A walk that passes the window's end goes on from its last row (vals_by_key is in id order
  // within a key); any other index is counted from the start.
  const bool next = current && !l.complete && index == l.first + l.names.size();
  const int64_t after = l.lastRow;
  l.valid = false;
  constexpr size_t kMaxKept = 16 << 20;
  size_t kept = 0, n = 0;
  Query q(*this, next ? "SELECT name, type, data, id FROM vals WHERE key = ? AND id > ? ORDER BY id"
                      : "SELECT name, type, data, id FROM vals WHERE key = ? ORDER BY id LIMIT -1 OFFSET ?");
  q.Int(id).Int(next ? after : static_cast<int64_t>(index));
  bool more = true;
  while (kept <= kMaxKept && (more = q.Step())) {
    if (n == l.names.size()) {
      l.names.emplace_back();
      l.types.emplace_back();
      l.data.emplace_back();
    }
    q.ColumnName(0, &l.names[n]);
    l.types[n] = static_cast<DWORD>(q.ColumnInt(1));
    q.ColumnBytes(2, &l.data[n]);
    l.lastRow = q.ColumnInt(3);
    kept += l.data[n].size() + l.names[n].size() * 2;
    ++n;
  }
  l.names.resize(n);
  l.types.resize(n);
  l.data.resize(n);
  l.first = index;
  l.complete = !more;
  l.id = id;
  l.version = version;
  l.writes = writes_;
  l.valid = true;
  return l;
}

LONG Hive::EnumValue(int64_t id, DWORD index, ValueSink& sink) {
  const Listing& l = ListingAt(id, index);
  if (!l.Holds(index)) return ERROR_NO_MORE_ITEMS;
  const size_t at = index - l.first;
  return sink(l.names[at], l.types[at], l.data[at]);
}

bool Hive::EnumValueKept(int64_t id, DWORD index, ValueSink& sink, LONG* status) {
  // Index 0 starts a walk: it always reads the key anew, so each walk sees the latest values;
  // the rest of the walk is served from what that read kept, unless this process wrote since.
  // (Another process's write during a walk is seen by the next walk, as on Windows a listing
  // under concurrent change gives no promise either.)
  if (index == 0) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (generation_ != ForkGeneration() || db_ == nullptr || !listing_.valid || listing_.id != id ||
      listing_.writes != writes_)
    return false;
  if (listing_.Holds(index)) {
    const size_t at = index - listing_.first;
    *status = sink(listing_.names[at], listing_.types[at], listing_.data[at]);
    return true;
  }
  if (!listing_.Beyond(index)) return false;
  *status = ERROR_NO_MORE_ITEMS;
  return true;
}

int64_t Hive::EnsurePath(int64_t parent, const std::u16string& path) {
  int64_t id = parent;
  size_t start = 0;
  // With <= an empty path takes one pass with an empty component and returns parent. Doubled,
  // leading or trailing backslashes likewise add nothing: "A\\B" and "A\B\" both lead to B under
  // A.
  while (start <= path.size()) {
    size_t end = path.find(u'\\', start);
    if (end == std::u16string::npos) end = path.size();
    const std::u16string component = path.substr(start, end - start);
    if (!component.empty()) {
      int64_t child;
      id = Child(id, component, &child) ? child : AddChild(id, component, false);
    }
    start = end + 1;
  }
  return id;
}

// Stamps the key's last write time; an id without a row changes nothing.
void Hive::Touch(int64_t id) { Query(*this, "UPDATE keys SET written = ? WHERE id = ?").Int(FileTimeNow()).Int(id).Run(); }

}  // namespace win32::registry
