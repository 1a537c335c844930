#include <mvkfl/rest/client.h>
#include <mvkfl/rest/rest_request.h>
#include <mvkfl/rest/util.h>

#include <fstream>
#include <ext/stdio_filebuf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <limits>

#include <mvkfl/rest/url.h>

#include "util/temporary_name.h"

namespace mvkfl {

namespace rest::util {

bool ReadFileCallback(std::istream* stream, char* buffer, size_t& count) {
  try {
    if (stream == nullptr) {
      count = 0;
      return false;
    }
    if (count == std::numeric_limits<size_t>::max()) {
      stream->clear();
      stream->seekg(0, std::ios::beg);
      count = 0;
      return true;
    }
    if (!stream->good()) {
      count = 0;
      return false;
    }
    stream->read(buffer, static_cast<std::streamsize>(count));
    count = static_cast<size_t>(stream->gcount());
    return true;
  } catch (...) {
    count = 0;
    return false;
  }
}

bool WriteFileCallback(std::ostream* stream, const std::string& data) {
  try {
    if (stream == nullptr || !stream->good()) return false;
    stream->write(data.data(), static_cast<std::streamsize>(data.size()));
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace rest::util

namespace RestRequest {

namespace {

// Failure texts quote the URL without user information: it may hold a password.
std::string Failed(const rest::Response& r) {
  return "Rest request failed [" + std::to_string(r.statusCode) + ": " + r.reason + "] to '" +
         rest::detail::HideUserInfo(r.url) + "'.";
}

Result<std::string> ToResult(const rest::Response& r) {
  if (rest::ResponseEx::IsSuccessful(r)) return r.text;
  if (r.statusCode == 0)
    return Result<std::string>::Failure("Rest request failed. No response: '" + r.systemErrorMessage + "',  to '" +
                                        rest::detail::HideUserInfo(r.url) + "'.");
  return Result<std::string>::Failure(Failed(r));
}

rest::Config JsonConfig(const std::string& body, const std::map<std::string, std::string>& headers) {
  std::map<std::string, std::string, rest::detail::CaseInsensitiveCompare> folded;
  for (const auto& entry : headers) folded.insert(entry);  // the first of names equal but for case wins
  return rest::Config(rest::ContentType("application/json"), rest::Body(body), folded);
}

Result<std::string> NotImplemented() { return Result<std::string>::Failure("Not Implemented Yet!"); }

}  // namespace

Result<std::string> Get(const std::string& url, const std::string& body,
                        const std::map<std::string, std::string>& headers) {
  return ToResult(rest::client::Get(url, JsonConfig(body, headers)));
}

Result<std::string> Post(const std::string& url, const std::string& body,
                         const std::map<std::string, std::string>& headers) {
  return ToResult(rest::client::Post(url, JsonConfig(body, headers)));
}

Result<std::string> Put(const std::string&, const std::string&, const std::map<std::string, std::string>&) {
  return NotImplemented();
}
Result<std::string> Patch(const std::string&, const std::string&, const std::map<std::string, std::string>&) {
  return NotImplemented();
}
Result<std::string> Delete(const std::string&, const std::string&, const std::map<std::string, std::string>&) {
  return NotImplemented();
}

Result<void> DownloadFile(const std::string& url, const std::string& path) {
  // Written under a name of its own beside the target, which it replaces only once the whole
  // download is on the disk: a failed download leaves the old file as it was.
  // A target that is no regular file (a device, a pipe) is written as it is: the descriptor that
  // showed it is the one written, the name is not opened again.
  std::string temporary;
  int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  struct stat st {};
  if (fd >= 0 && (::fstat(fd, &st) != 0 || S_ISREG(st.st_mode))) {
    ::close(fd);
    fd = -1;
  }
  if (fd < 0) {
    try {
      temporary = util::detail::TemporaryNameBeside(path).string();
      if (temporary != path) fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    } catch (const std::runtime_error&) {
    }
  }
  if (fd < 0) return Result<void>::Failure("Could not open requested file path: '" + path + "'");
  const auto discard = [&temporary] {
    if (!temporary.empty()) ::unlink(temporary.c_str());
  };
  __gnu_cxx::stdio_filebuf<char> buffer(fd, std::ios::out | std::ios::binary);
  std::ostream file(&buffer);
  bool complete = true;
  const std::function<bool(const std::string&)> write = [&](const std::string& data) {
    const bool good = rest::util::WriteFileCallback(&file, data) && file.good();
    complete = complete && good;
    return good;
  };
  const rest::Response r = rest::client::Download(url, rest::Config(write));
  file.flush();
  const bool flushed = file.good();
  const bool closed = buffer.close() != nullptr;
  if (r.statusCode != 200) {
    discard();
    return Result<void>::Failure(Failed(r));
  }
  // A short file is no download: every piece, the flush and the close must have worked.
  if (!complete || !flushed || !closed || (!temporary.empty() && ::rename(temporary.c_str(), path.c_str()) != 0)) {
    discard();
    return Result<void>::Failure("Could not write the whole download to '" + path + "'");
  }
  return Result<void>();
}

}  // namespace RestRequest

}  // namespace mvkfl
