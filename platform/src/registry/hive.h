// One registry hive: a tree of keys with their values in one SQLite file.
#pragma once

#include <win32/base.h>
#include <win32/errors.h>

#include <sqlite3.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace win32::registry {

using Bytes = std::vector<BYTE>;

// The id of a hive's top key.
constexpr int64_t kHiveRoot = 1;

// Raised by the statement helpers inside a transaction; Run turns it into a status.
struct SqlError {
  int rc;
};

LONG StatusFromSqlite(int rc) noexcept;

// The comparison form of a name: each BMP unit upper-cased, stored big-endian so that SQLite's
// byte order is the order of the upper-cased code units.
std::string FoldName(const std::u16string& name);

// Now as a FILETIME value (100 ns units since 1601).
int64_t FileTimeNow() noexcept;

struct KeyInfo {
  DWORD subkeys = 0;
  DWORD maxSubkeyLen = 0;  // units
  DWORD values = 0;
  DWORD maxValueNameLen = 0;  // units
  DWORD maxValueLen = 0;      // bytes
  int64_t written = 0;
};

class Hive {
 public:
  enum class Kind { Machine, User };

  // Opens the hive file at path, creating and seeding it when it is missing. A file the caller
  // may read but not write is opened read-only. The machine hive is private to its owner, who
  // publishes a copy of it (ReadablePath) after every change; other accounts read that copy,
  // so no lock of theirs can ever reach the owner's file.
  static LONG Open(const std::string& path, Kind kind, std::shared_ptr<Hive>* out);
  static std::string ReadablePath(const std::string& path) { return path + ".readable"; }

  Hive(const Hive&) = delete;
  Hive& operator=(const Hive&) = delete;
  ~Hive();

  Kind kind() const noexcept { return kind_; }
  bool writable() const noexcept { return writable_; }

  // Runs fn() -> LONG as one transaction under the hive's lock. A write transaction is refused
  // with 5 on a read-only hive and rolled back unless fn succeeds.
  template <class F>
  LONG Run(bool write, F&& fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    return RunLocked(write, fn);
  }

  // The operations below run inside Run.
  bool Alive(int64_t id);
  bool Child(int64_t parent, const std::u16string& name, int64_t* id);
  int64_t AddChild(int64_t parent, const std::u16string& name, bool isVolatile);
  bool IsVolatile(int64_t id);
  bool HasChildren(int64_t id);
  void DeleteKey(int64_t id);
  void DeleteContents(int64_t id);
  bool GetValue(int64_t key, const std::u16string& name, DWORD* type, Bytes* data);
  void SetValue(int64_t key, const std::u16string& name, DWORD type, const BYTE* data, size_t size);
  bool DeleteValue(int64_t key, const std::u16string& name);
  KeyInfo Info(int64_t id);
  bool EnumKey(int64_t id, DWORD index, std::u16string* name, int64_t* written);
  // An enumerated value is handed to a sink while the hive's lock is held, so that it is copied
  // once, straight into the caller's buffers; the sink's status is the call's.
  struct ValueSink {
    virtual LONG operator()(const std::u16string& name, DWORD type, const Bytes& data) = 0;

   protected:
    ~ValueSink() = default;
  };
  // ERROR_NO_MORE_ITEMS past the last value.
  LONG EnumValue(int64_t id, DWORD index, ValueSink& sink);

  // Outside Run: the value from the listing that the walk's first step (index 0) read, while this
  // process has not written since. False when the database must be asked; otherwise *status is
  // the sink's, or ERROR_NO_MORE_ITEMS past the last value.
  bool EnumValueKept(int64_t id, DWORD index, ValueSink& sink, LONG* status);

  // Inside Run: the machine facts (seed.h) that key id shows and this process has not taken yet.
  unsigned PendingFactsAt(int64_t id) const;
  // Outside Run: takes those of the facts still pending, in one write transaction. A failure
  // leaves them pending for the next walk.
  void TakeFacts(unsigned facts);

  // Creates every missing component of a '\'-separated path below parent; returns the last id.
  int64_t EnsurePath(int64_t parent, const std::u16string& path);

  // The hive's own records (inside Run).
  bool GetMeta(const std::string& key, std::string* value);
  void SetMeta(const std::string& key, const std::string& value);

 private:
  class Query;
  struct StatementCache;

  Hive(std::string path, Kind kind);
  LONG Connect();
  LONG ConnectReadable();
  LONG SetUp();
  template <class F>
  LONG RunReadFirst(F& fn);
  bool ReadableReplaced() const;
  bool ReadableIsCurrent();
  void Publish() noexcept;
  void Abandon() noexcept;
  void Disconnect() noexcept;
  void Initialize();
  void Touch(int64_t id);
  void Exec(const char* sql);
  sqlite3_stmt* Prepare(const char* sql);

  template <class F>
  LONG RunLocked(bool write, F& fn) {
    if (write) ++writes_;
    LONG status = Begin(write);
    if (status != ERROR_SUCCESS) return status;
    try {
      status = fn();
    } catch (const SqlError& e) {
      End(false);
      return StatusFromSqlite(e.rc);
    } catch (...) {
      End(false);
      throw;
    }
    if (End(status == ERROR_SUCCESS) != ERROR_SUCCESS) return StatusFromSqlite(lastRc_);
    if (write && status == ERROR_SUCCESS) Publish();
    return status;
  }
  LONG Begin(bool write);
  LONG End(bool commit);

  const std::string path_;
  const Kind kind_;
  std::mutex mutex_;
  sqlite3* db_ = nullptr;
  std::unique_ptr<StatementCache> statements_;
  unsigned generation_ = 0;  // of forks, when connected: another one means a forked child
  bool writable_ = false;
  bool readable_ = false;  // connected to the published copy, not to the hive itself
  dev_t readableDev_ = 0;
  ino_t readableIno_ = 0;
  int lastRc_ = SQLITE_OK;
  std::unordered_map<int64_t, unsigned> factKeys_;
  unsigned pendingFacts_ = 0;

  // Where the last subkey enumeration step stood, so that the next index continues from there instead
  // of counting the rows again: enumerating a key in order stays linear. It holds while neither
  // this process (writes_) nor another one (the database's data_version) has changed the hive.
  struct EnumCursor {
    bool valid = false;
    int64_t id = 0;
    DWORD index = 0;
    Bytes fold;  // the subkey's folded name
    int64_t version = 0;
    uint64_t writes = 0;
  };
  bool Continues(const EnumCursor& c, int64_t id, DWORD index, int64_t version) const noexcept {
    return c.valid && c.id == id && c.index + 1 == index && c.version == version && c.writes == writes_;
  }
  int64_t DataVersion();
  EnumCursor cursor_;
  uint64_t writes_ = 0;

  // Values of the key last enumerated, in enumeration order, read by one query: all of them, or of
  // a key too large to hold, a window of 16 MiB that moves on as a walk passes its end. Its buffers
  // are reused by the next read.
  struct Listing {
    bool valid = false;
    DWORD first = 0;        // the index of names[0]
    bool complete = false;  // the window reaches the key's last value
    int64_t lastRow = 0;    // the row id of the window's last value
    int64_t id = 0;
    int64_t version = 0;
    uint64_t writes = 0;
    std::vector<std::u16string> names;
    std::vector<DWORD> types;
    std::vector<Bytes> data;

    bool Holds(DWORD index) const noexcept { return index >= first && index - first < names.size(); }
    bool Beyond(DWORD index) const noexcept { return complete && index >= first + names.size(); }
  };
  Listing listing_;
  // Inside Run: the listing of key id that holds index (or shows that there is no such value), as
  // this process last read it or read anew when the hive changed since.
  const Listing& ListingAt(int64_t id, DWORD index);
};

}  // namespace win32::registry
