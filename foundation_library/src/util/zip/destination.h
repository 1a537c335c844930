// A destination folder held by the descriptor of the exclusive mkdir that made it: every folder,
// file and link below it is made relative to descriptors opened beneath it, one component at a
// time without following a link, so no name swapped in by another user redirects a write.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mvkfl::util::zip::detail {

class Destination {
 public:
  // Makes the folder (its missing parents too, 0755, through no link another user could have
  // planted) and holds it; throws std::runtime_error ("The destination directory '...' already
  // exists.", "Could not create the destination directory: ...").
  explicit Destination(const std::string& path);
  ~Destination();
  Destination(const Destination&) = delete;
  Destination& operator=(const Destination&) = delete;

  // The entry name as the components below the destination (".", empty pieces and resolved ".."
  // dropped); the name was checked not to climb out.
  static std::vector<std::string> Components(const std::string& name);

  // Each returns 0 or the table's code (kLinkError where a link stands in the way), and Problem
  // then says what stood where.
  int32_t MakeFolder(const std::vector<std::string>& path, uint32_t mode);
  // A new file, opened for writing; the descriptor or the (negative) code.
  int CreateFile(const std::vector<std::string>& path, uint32_t mode);
  // Removes a file made by CreateFile whose data could not be written whole.
  void RemoveFile(const std::vector<std::string>& path);
  // A link whose target, resolved on disk against the links already made, stays inside.
  int32_t MakeLink(const std::vector<std::string>& path, const std::string& target);
  const std::string& Problem() const { return problem_; }
  void ClearProblem() { problem_.clear(); }
  // The stored modes of the folders, once nothing more is written into them.
  void FinishFolders();

  // Modes as extraction gives them: the owner's bits and every execute bit kept, never group or
  // other write, set-id or sticky bits.
  static uint32_t Masked(uint32_t mode) { return mode & 0755; }

 private:
  // The folder that holds path's last component, made where missing; its descriptor (owned by the
  // cache) or the (negative) code.
  int Parent(const std::vector<std::string>& path, bool create);
  bool TargetInside(const std::vector<std::string>& folder, const std::string& target) const;
  // The code for errno at the first count components of path; Problem names them.
  int32_t Refuse(int error, const std::vector<std::string>& path, size_t count);

  int root_ = -1;
  // The last parent opened: archives list a folder's entries together.
  std::vector<std::string> cachedPath_;
  int cachedFd_ = -1;
  std::vector<std::pair<std::vector<std::string>, uint32_t>> folderModes_;
  std::string problem_;
};

}  // namespace mvkfl::util::zip::detail
