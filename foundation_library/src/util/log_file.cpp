#include "util/log_file.h"

#include <mvkfl/util/detail/file_open.h>
#include <mvkfl/util/detail/file_walk.h>

#include <spdlog/common.h>
#include <spdlog/details/os.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace mvkfl::log::detail {

namespace {

constexpr mode_t kFolderMode = 0750;
constexpr mode_t kFileMode = 0640;

using util::detail::UniqueFd;

class LogFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  LogFileSink(const std::string& path, size_t maxSize, size_t maxFiles)
      : path_(path), maxSize_(maxSize), maxFiles_(maxFiles) {
    if (maxSize == 0) spdlog::throw_spdlog_ex("rotating sink constructor: max_size arg cannot be zero");
    if (maxFiles > 200000) spdlog::throw_spdlog_ex("rotating sink constructor: max_files arg cannot exceed 200000");
    util::detail::WalkedFolder folder = util::detail::OpenParent(path, true, kFolderMode);
    if (!folder) spdlog::throw_spdlog_ex("Failed creating log folder for " + path + ": " + folder.problem);
    leaf_ = folder.leaf;
    folder_.Reset(folder.Release());
    file_ = Open(false);
    struct stat st {};
    if (::fstat(file_.Get(), &st) != 0) spdlog::throw_spdlog_ex("Failed getting file size for " + path_, errno);
    size_ = static_cast<size_t>(st.st_size);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    if (!file_) {
      // A rotation could not make its new file: another try, with a file made here.
      file_ = Open(true);
      size_ = 0;
    }
    size_t next = size_ + formatted.size();
    // As spdlog's sink: rotate when the record would pass the limit and the file holds anything.
    if (next > maxSize_) {
      struct stat st {};
      if (::fstat(file_.Get(), &st) == 0 && st.st_size > 0) {
        Rotate();
        next = formatted.size();
      }
    }
    if (!util::detail::WriteAll(file_.Get(), formatted.data(), formatted.size()))
      spdlog::throw_spdlog_ex("Failed writing to file " + path_, errno);
    size_ = next;
  }

  void flush_() override {}  // every record is written through at once

 private:
  std::string Name(size_t index) const {
    return spdlog::sinks::rotating_file_sink<std::mutex>::calc_filename(leaf_, index);
  }

  // The log file at its name: the one there (fresh false) if it is this user's regular file, or one
  // made here. After a rotation only a file made here will do: whatever took the free name
  // meanwhile is removed unread.
  UniqueFd Open(bool fresh) {
    for (int attempt = 0; attempt < 4; ++attempt) {
      UniqueFd made(::openat(folder_.Get(), leaf_.c_str(),
                             O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, kFileMode));
      if (made) {
        if (::fchmod(made.Get(), kFileMode) != 0) spdlog::throw_spdlog_ex("Failed opening file " + path_ + " for writing", errno);
        return made;
      }
      if (errno != EEXIST) spdlog::throw_spdlog_ex("Failed opening file " + path_ + " for writing", errno);
      if (fresh) {
        ::unlinkat(folder_.Get(), leaf_.c_str(), 0);
        continue;
      }
      auto existing = util::detail::OpenExisting(leaf_, O_WRONLY | O_APPEND, util::detail::Accept::kRegular, folder_.Get());
      if (!existing) {
        if (existing.error == ENOENT) continue;
        spdlog::throw_spdlog_ex("Failed opening file " + path_ + " for writing: " + existing.problem);
      }
      if (existing.st.st_uid != ::geteuid())
        spdlog::throw_spdlog_ex("Failed opening file " + path_ + " for writing: not a log file of this user");
      return std::move(existing.fd);
    }
    spdlog::throw_spdlog_ex("Failed opening file " + path_ + " for writing: the name kept changing");
  }

  bool RenameWithin(const std::string& from, const std::string& to) {
    return ::renameat(folder_.Get(), from.c_str(), folder_.Get(), to.c_str()) == 0;
  }

  void Rotate() {
    file_.Reset();
    for (size_t i = maxFiles_; i > 0; --i) {
      const std::string from = Name(i - 1);
      struct stat st {};
      if (::fstatat(folder_.Get(), from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const std::string to = Name(i);
      if (!RenameWithin(from, to)) {
        spdlog::details::os::sleep_for_millis(100);
        if (!RenameWithin(from, to)) {
          const int error = errno;
          // Nothing is truncated: the records go on into the file there, or a new one.
          file_ = Open(false);
          size_ = 0;
          spdlog::throw_spdlog_ex("rotating_file_sink: failed renaming " + from + " to " + to, error);
        }
      }
    }
    file_ = Open(true);
  }

  std::string path_;
  std::string leaf_;
  size_t maxSize_;
  size_t maxFiles_;
  size_t size_ = 0;
  UniqueFd folder_;
  UniqueFd file_;
};

}  // namespace

std::shared_ptr<spdlog::sinks::sink> MakeLogFileSink(const std::string& path, size_t maxSize, size_t maxFiles) {
  return std::make_shared<LogFileSink>(path, maxSize, maxFiles);
}

}  // namespace mvkfl::log::detail
