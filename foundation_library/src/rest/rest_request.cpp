/*
 * Wraps the REST client for callers that want a text or an error message rather than a full
 * response. Get and Post send the body as JSON and turn the response into a Result; DownloadFile
 * streams the answer into a file and reports success only once all of it is written. The stream
 * callbacks report exceptions as false, so none passes through the code that calls them.
 */
#include <mvkfl/rest/client.h>
#include <mvkfl/rest/rest_request.h>
#include <mvkfl/rest/util.h>

#include <fstream>
#include <limits>

#include <mvkfl/rest/url.h>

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
  std::ofstream file(path, std::ios::out | std::ios::binary | std::ios::trunc);
  if (!file.is_open()) return Result<void>::Failure("Could not open requested file path: '" + path + "'");
  bool complete = true;
  const std::function<bool(const std::string&)> write = [&](const std::string& data) {
    // The callback looks at the stream only before it writes, so good() is asked again to catch
    // this write's own failure. After one failure complete stays false, even if a later piece
    // succeeds.
    const bool good = rest::util::WriteFileCallback(&file, data) && file.good();
    complete = complete && good;
    return good;
  };
  const rest::Response r = rest::client::Download(url, rest::Config(write));
  if (r.statusCode != 200) return Result<void>::Failure(Failed(r));
  // Buffered bytes may reach the file only now, so a full disk can show first at the flush or the
  // close.
  file.flush();
  const bool flushed = file.good();
  file.close();
  // A short file is no download: every piece, the flush and the close must have worked.
  if (!complete || !flushed || file.fail())
    return Result<void>::Failure("Could not write the whole download to '" + path + "'");
  return Result<void>();
}

}  // namespace RestRequest

}  // namespace mvkfl
