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

#include <mvkfl/util/detail/file_open.h>
#include <mvkfl/util/detail/file_publish.h>

#include "rest/session.h"

namespace mvkfl {

namespace rest::util {

// On entry count holds the buffer's size, on return the bytes read. A stream of 10 bytes read with
// count 4 gives 4, 4 and 2; that short read sets the end flags, so the next call returns false.
bool ReadFileCallback(std::istream* stream, char* buffer, size_t& count) {
  try {
    if (stream == nullptr) {
      count = 0;
      return false;
    }
    if (count == std::numeric_limits<size_t>::max()) {
      // The largest size_t asks for a rewind, not a read. The flags are cleared first, as seekg
      // fails on a stream whose failbit is set.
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
  // A Content-Type among the headers does not replace the JSON one: Execute sets the headers after
  // it, and they only add missing names.
  return rest::Config(rest::ContentType("application/json"), rest::Body(body), folded);
}

// A download that got no answer says why with the text.
std::string DownloadFailed(const rest::Response& r) {
  std::string text = Failed(r);
  if (r.statusCode == 0 && !r.systemErrorMessage.empty()) text += " " + r.systemErrorMessage;
  return text;
}

// Downloaded files are readable by all, written by their owner; a replaced file keeps no more.
constexpr mode_t kDownloadMode = 0644;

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
  const std::string refused = "Could not open requested file path: '" + path + "'";
  const std::function<bool(const std::string&)> ignore = [](const std::string&) { return true; };
  // A device named directly is written as it is, through the descriptor that showed it; the name
  // is not opened again, and a link, a FIFO or a socket is never opened as a target.
  mvkfl::util::detail::Opened device = mvkfl::util::detail::OpenExisting(path, O_WRONLY, mvkfl::util::detail::Accept::kRegularOrDevice);
  if (device && !S_ISREG(device.st.st_mode)) {
    bool complete = true;
    const std::function<bool(const std::string&)> write = [&](const std::string& data) {
      const bool good = mvkfl::util::detail::WriteAll(device.fd.Get(), data.data(), data.size());
      complete = complete && good;
      return good;
    };
    const rest::Response r = rest::client::Download(url, rest::Config(write));
    if (r.statusCode != 200) return Result<void>::Failure(DownloadFailed(r));
    if (!complete) return Result<void>::Failure("Could not write the whole download to '" + path + "'");
    return Result<void>();
  }
  if (!device && (device.error == ENXIO || device.error == ENODEV)) return Result<void>::Failure(refused);
  device.fd.Reset();
  // A file: the body is kept under a name of its own beside it and replaces it only once the
  // whole download is on the disk; a failed download leaves the old file as it was.
  rest::detail::BodyBeside beside(path, kDownloadMode);
  if (!beside) return Result<void>::Failure(refused);
  const rest::Response r = rest::client::Download(url, rest::Config(ignore));
  if (r.statusCode != 200) return Result<void>::Failure(DownloadFailed(r));
  std::unique_ptr<mvkfl::util::detail::Publication> file = beside.Take();
  if (!file || !file->Commit())
    return Result<void>::Failure("Could not write the whole download to '" + path + "'" +
                                 (file ? ": " + file->Problem() : std::string()));
  return Result<void>();
}

}  // namespace RestRequest

}  // namespace mvkfl
