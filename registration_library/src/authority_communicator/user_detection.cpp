#include "authority_communicator/user_detection.h"

#include <mvkfl/filesystem/directory.h>
#include <mvkfl/filesystem/filesystem.h>
#include <mvkfl/log/log.h>
#include <mvkfl/process/run_script.h>
#include <mvkfl/storage/encoding.h>
#include <mvkfl/string/string.h>
#include <mvkfl/thread/manual_reset_event.h>
#include <mvkfl/util/detail/file_open.h>
#include <mvkfl/util/detail/file_publish.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "authority_communicator/mask.h"

namespace mvkreg::authority::detail {

namespace {

constexpr char kUserKey[] = "MVK_USERNAME";
constexpr char kRegKeyKey[] = "MVK_ORG_REG_KEY";
constexpr size_t kReadLimit = 204800;
constexpr size_t kSendLimit = 102400;

std::string LogsPath(const std::string& name) {
  return (mvkfl::filesystem::GetDirectoryPath(mvkfl::filesystem::DirectoryIdx::Logs) / std::filesystem::path(name))
      .string();
}

// The output with the value of every registration-key line masked.
std::string MaskRegKeyLines(const std::string& output) {
  std::string shown;
  std::istringstream lines(output);
  std::string line;
  bool first = true;
  while (std::getline(lines, line)) {
    if (!first) shown += '\n';
    first = false;
    const std::string trimmed = mvkfl::string::TrimCopy(line);
    const size_t equals = trimmed.find('=');
    if (equals != std::string::npos && trimmed.substr(0, equals) == kRegKeyKey) {
      shown += trimmed.substr(0, equals + 1) + Mask(trimmed.substr(equals + 1));
      continue;
    }
    shown += line;
  }
  if (!output.empty() && output.back() == '\n') shown += '\n';
  return shown;
}

// Text mode as on Windows: every line feed is stored as CR LF.
std::string TextMode(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Published as a file of its own that replaces the log whole: nothing that another user planted at
// the name (a file, a hard link, a link) is written into. Skipped when it cannot be made.
void WriteScriptLog(const std::string& path, const std::string& text) {
  mvkfl::util::detail::Publication file(path, mvkfl::util::detail::PublishOptions{0640});
  if (file && mvkfl::util::detail::WriteAll(file.Descriptor(), text.data(), text.size())) file.Commit();
}

}  // namespace

std::map<std::string, std::string> ParseOutput(const std::string& output) {
  std::map<std::string, std::string> values;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    mvkfl::string::Trim(line);
    if (line.empty()) continue;
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string value = line.substr(equals + 1);
    if (value.empty()) continue;
    values[line.substr(0, equals)] = std::move(value);
  }
  return values;
}

std::pair<std::string, std::string> RunUserDetection(const Deployment::Policy& policy, const std::string& logName) {
  if (policy.userScript.empty()) return {};
  try {
    const std::string path = LogsPath(logName);
    mvkfl::ManualResetEvent never;
    const auto [out, err] = mvkfl::process::RunScript(policy.userScript, 180, never);
    WriteScriptLog(path, TextMode("STDOUT:\n" + MaskRegKeyLines(out) + "\nSTDERR:\n" + MaskRegKeyLines(err) + "\n"));
    const auto values = ParseOutput(out);
    const auto user = values.find(kUserKey);
    const auto key = values.find(kRegKeyKey);
    return {user != values.end() ? user->second : "", key != values.end() ? key->second : ""};
  } catch (const std::exception& e) {
    mvkfl::log::Write(mvkfl::log::Severity::Error, fmt::format("Failed to run user detection script: {}", e.what()));
    return {};
  }
}

std::optional<std::string> ReadDetectionLog(const std::string& logName) {
  std::string chosen;
  for (const std::string& name : {std::string("talvex_user_detection_result.log"),
                                  std::string("userDetect_Result.log"), logName}) {
    const std::string path = LogsPath(name);
    if (mvkfl::filesystem::Exists(path)) {
      chosen = path;
      break;
    }
  }
  // One descriptor, never through a link: the text goes to the authority.
  mvkfl::util::detail::Opened file;
  if (!chosen.empty()) file = mvkfl::util::detail::OpenExisting(chosen, O_RDONLY);
  if (!file) {
    mvkfl::log::Write(mvkfl::log::Severity::Debug,
                      "Unable to send detection log info. Either the file does not exist or it could not be opened.");
    return std::nullopt;
  }
  // The limit and one byte more, so a longer file shows itself.
  std::string bytes(kReadLimit + 1, '\0');
  const ssize_t n = mvkfl::util::detail::ReadAll(file.fd.Get(), bytes.data(), bytes.size());
  const size_t got = n > 0 ? static_cast<size_t>(n) : 0;
  file.fd.Reset();
  bytes.resize(got);
  const bool longer = bytes.size() > kReadLimit;
  std::string text;
  try {
    std::istringstream stream(bytes);
    text = mvkfl::storage::encoding::GetUtf8String(stream, kReadLimit);
  } catch (const std::exception& e) {
    mvkfl::log::Write(mvkfl::log::Severity::Debug, fmt::format("Unable to read detection log: {}", e.what()));
    return std::string();
  }
  if (longer || text.size() > kSendLimit) {
    const size_t lineFeed = text.rfind('\n', kSendLimit);
    if (lineFeed != std::string::npos)
      text.resize(lineFeed);
    else if (text.size() > kSendLimit)
      text.resize(kSendLimit);
  }
  return text;
}

}  // namespace mvkreg::authority::detail
