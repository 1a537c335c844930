// One way to publish a file: written whole under a name of its own in the target's folder, then
// renamed over the target, so that the target holds either its old or its new content.
#pragma once

#include <mvkfl/export.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

namespace mvkfl::util::detail {

struct PublishOptions {
  // The mode the new file gets, set on its descriptor (the umask plays no part). Where a regular
  // file is replaced, only the bits that both it and this mode grant are kept, and its group
  // where the caller belongs to that group. The owner is always the caller.
  mode_t mode = 0600;
  // The target's folders are walked as file_walk.h walks a given path. A link at the target is
  // followed (to at most eight levels) only where it belongs to root or
  // the caller and no other user may write its folder; any other link is refused (ELOOP).
  bool followTrustedLink = true;
  // Missing folders of the target are made, each with exactly this mode.
  bool createFolders = false;
  mode_t folderMode = 0755;
};

// What stood at a name: its file, or nothing.
struct FileIdentity {
  bool present = false;
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity& other) const {
    return present == other.present && (!present || (device == other.device && inode == other.inode));
  }
  static FileIdentity Of(const struct stat& st) { return {true, st.st_dev, st.st_ino}; }
};

// A new file on its way to the target's name. Its temporary name is
// "<folder>/.mvk.<16 hex digits of the target's name>.<16 hex digits>.tmp": the name tells
// whose temporary it is, and the second part is one of a few slot numbers, so the leftovers of a
// writer that was killed are found by name, whatever else the folder holds, and removed by the
// next writer of that target (a leftover of the caller's user that no writer holds). Only when
// every slot is taken is a random number used. The writer holds a lock on its temporary file
// while it lives. Destroying it without Commit removes the temporary.
class MVKFL_API Publication {
 public:
  explicit Publication(const std::filesystem::path& target, const PublishOptions& options = {});
  ~Publication();
  Publication(const Publication&) = delete;
  Publication& operator=(const Publication&) = delete;

  // The temporary was made; otherwise Error and Problem say why.
  explicit operator bool() const;
  int Descriptor() const;
  int Error() const;
  const std::string& Problem() const;
  // The path actually published to (a trusted link at the target resolved).
  const std::filesystem::path& Target() const;
  const std::filesystem::path& Temporary() const;

  // Flushes the file to the disk, renames it over the target and flushes the folder. False (Error,
  // Problem) when any step failed; the temporary is then gone and the target as it was.
  bool Commit();

  enum class Outcome { kPublished, kChanged, kFailed };
  // Commit only while the target still is `expected`: a file that every replacer locks before it
  // replaces it, or nothing, where the new file then takes the name only if none is there.
  // kChanged when another file stands there (the temporary is then removed).
  Outcome CommitIfUnchanged(const FileIdentity& expected);

  // Removes the temporary now; the target is left alone.
  void Discard();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Removes the leftovers of killed writers of this target (as a new Publication does), for a reader
// of a file that is rarely written.
MVKFL_API void RemoveLeftTemporaries(const std::filesystem::path& target);

// What stands at a name now, its link not followed.
MVKFL_API FileIdentity IdentityAt(const std::filesystem::path& path);

}  // namespace mvkfl::util::detail
