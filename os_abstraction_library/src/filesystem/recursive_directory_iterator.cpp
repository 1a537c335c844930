/*
 * Walks a directory tree depth first, keeping one open scan per level on a stack whose top holds
 * the entry the iterator shows. An increment first tries to enter the current entry and push a
 * level; otherwise it moves to the next sibling, popping each level that runs out. When links are
 * followed, a parallel stack of directory identities stops the walk from entering a directory it
 * is already inside. The iterator class is a thin owner of this state and treats an empty stack as
 * the end.
 */
#include <mvk/filesystem/recursive_directory_iterator.h>

#include "filesystem/attributes.h"
#include "filesystem/directory_scan.h"

#include <algorithm>
#include <vector>

namespace mvk::filesystem {
namespace detail {

namespace {
// What a walk without levels shows.
const directory_entry kEmptyEntry;
}  // namespace

struct RecursiveDirectoryScan {
  // The front is the root's scan and the back the deepest one. Levels below the root are pushed
  // only when they have an entry to show.
  std::vector<DirectoryScan> levels;
  // With follow_directory_symlink, the identity of each level's directory: a link back
  // to one of them would make the walk endless.
  std::vector<FileIdentity> ancestors;
  int depth = 0;
  bool recursionPending = true;
  unsigned options = 0;

  bool Follows() const noexcept { return options & static_cast<unsigned>(directory_options::follow_directory_symlink); }
  // The end has two forms: the last level was popped, or the root itself had nothing to list and
  // its scan was at its end from the start.
  bool AtEnd() const noexcept { return levels.empty() || levels.back().atEnd; }

  void Open(const path& root, directory_options opts) {
    // Only the low eight bits are kept for options() and the deeper levels; the root scan receives
    // opts whole.
    options = static_cast<unsigned>(opts) & 0xFF;
    levels.emplace_back();
    OpenDirectoryScan(levels.back(), root, opts);
    // A default identity stands in when the lookup fails, so that ancestors keeps one element per
    // level and Pop can trim both stacks together.
    if (Follows()) ancestors.push_back(GetIdentity(root).value_or(FileIdentity{}));
  }

  // Decides from the entry's own attributes, so a link to a directory is seen as a link. The
  // attributes recorded by the scan are preferred, a fresh query comes second, and is_directory()
  // is the last resort when both are unknown.
  bool ShouldDescend() const noexcept {
    if (!recursionPending) return false;
    const DirectoryScan& level = levels.back();
    const DWORD own = Known(level.currentOwnAttributes) ? level.currentOwnAttributes : GetOwnAttributes(level.current.path());
    if (!Known(own)) return level.current.is_directory();
    return (own & FILE_ATTRIBUTE_DIRECTORY) && (!(own & FILE_ATTRIBUTE_REPARSE_POINT) || Follows());
  }

  void Pop() noexcept {
    levels.pop_back();
    // When links are followed both stacks were equally long, so 3 ancestors against the 2 levels
    // left drops one. Otherwise ancestors is empty and the test stays false.
    if (ancestors.size() > levels.size()) ancestors.pop_back();
    --depth;
  }

  // After a pop, the parent still stands on the directory just finished, so the loop advances it
  // too. Several levels can end in one call.
  void Advance() {
    while (!levels.empty()) {
      AdvanceDirectoryScan(levels.back());
      if (!levels.back().atEnd) return;
      Pop();
    }
  }

  void Increment() {
    if (AtEnd()) return;
    if (ShouldDescend() && Descend()) {
      // Reset on both ways out, so disable_recursion_pending() affects a single increment.
      recursionPending = true;
      return;
    }
    Advance();
    recursionPending = true;
  }

  // True when the walk now stands on the first entry of the new level.
  bool Descend() {
    // This reference points into levels and may dangle after the push_back below, so dir must not
    // be used past that point.
    const path& dir = levels.back().current.path();
    std::optional<FileIdentity> identity;
    if (Follows()) {
      identity = GetIdentity(dir);
      if (identity && std::find(ancestors.begin(), ancestors.end(), *identity) != ancestors.end())
        return false;  // a link back up the tree: listed, not entered
    }
    // The new level is opened outside the stack: if it turns out empty, the walk still stands on
    // the directory and Increment can go on to its sibling.
    DirectoryScan next;
    OpenDirectoryScan(next, dir, static_cast<directory_options>(options));
    if (next.atEnd) return false;
    levels.push_back(std::move(next));
    if (Follows()) ancestors.push_back(identity.value_or(FileIdentity{}));
    ++depth;
    return true;
  }
};

}  // namespace detail

recursive_directory_iterator::recursive_directory_iterator()
    : scan_(std::make_unique<detail::RecursiveDirectoryScan>()) {}

recursive_directory_iterator::recursive_directory_iterator(const path& root)
    : recursive_directory_iterator(root, directory_options::none) {}

recursive_directory_iterator::recursive_directory_iterator(const path& root, directory_options opts)
    : scan_(std::make_unique<detail::RecursiveDirectoryScan>()) {
  scan_->Open(root, opts);
}

// A copy reopens the root with the same options and so stands on the first entry at depth 0,
// wherever other had got to. A copy of an ended iterator is an end iterator.
recursive_directory_iterator::recursive_directory_iterator(const recursive_directory_iterator& other)
    : recursive_directory_iterator() {
  if (!other.scan_->AtEnd())
    scan_->Open(other.scan_->levels.front().directory, static_cast<directory_options>(other.scan_->options));
}

recursive_directory_iterator& recursive_directory_iterator::operator=(const recursive_directory_iterator& other) {
  if (this != &other) {
    // The new scan is complete before the swap, so an exception while opening it leaves this
    // iterator as it was.
    recursive_directory_iterator fresh(other);
    scan_.swap(fresh.scan_);
  }
  return *this;
}

// A moved-from iterator has no scan, and the members use scan_ unchecked: it may only be assigned
// to or destroyed.
recursive_directory_iterator::recursive_directory_iterator(recursive_directory_iterator&& other) noexcept = default;
recursive_directory_iterator& recursive_directory_iterator::operator=(recursive_directory_iterator&& other) noexcept =
    default;
recursive_directory_iterator::~recursive_directory_iterator() = default;

const directory_entry& recursive_directory_iterator::operator*() const {
  return scan_->levels.empty() ? detail::kEmptyEntry : scan_->levels.back().current;
}
const directory_entry* recursive_directory_iterator::operator->() const { return &**this; }

recursive_directory_iterator& recursive_directory_iterator::operator++() {
  scan_->Increment();
  return *this;
}

recursive_directory_iterator recursive_directory_iterator::operator++(int) {
  recursive_directory_iterator copy(*this);
  ++*this;
  return copy;
}

int recursive_directory_iterator::depth() const { return scan_->depth; }
void recursive_directory_iterator::disable_recursion_pending() { scan_->recursionPending = false; }

bool recursive_directory_iterator::operator==(const recursive_directory_iterator& other) const {
  // Ended iterators equal one another, whether default-made or walked to the end, and differ from
  // a live one. This is what stops a loop against end().
  const bool a = scan_->AtEnd(), b = other.scan_->AtEnd();
  if (a || b) return a == b;
  return scan_->depth == other.scan_->depth;
}
bool recursive_directory_iterator::operator!=(const recursive_directory_iterator& other) const {
  return !(*this == other);
}

directory_options recursive_directory_iterator::options() const {
  return static_cast<directory_options>(scan_->options);
}

recursive_directory_iterator begin(recursive_directory_iterator it) noexcept { return it; }
recursive_directory_iterator end(const recursive_directory_iterator&) noexcept {
  return recursive_directory_iterator();
}

}  // namespace mvk::filesystem
