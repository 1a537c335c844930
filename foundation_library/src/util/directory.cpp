#include <mvkfl/filesystem/directory.h>
#include <mvkfl/string/string.h>
#include <mvkfl/testing/reset.h>

#include <win32/windows.h>

#include <stdexcept>
#include <unordered_map>

namespace mvkfl::filesystem {

namespace {

const std::string kProductFolder = "Morvik-OXT";

// A folder that cannot be read is the empty path, so the product folders become relative.
std::filesystem::path KnownFolder(REFKNOWNFOLDERID id) {
  PWSTR text = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(id, 0, nullptr, &text);
  std::filesystem::path folder;
  if (SUCCEEDED(hr) && text != nullptr) folder = std::filesystem::path(string::Utf16ToUtf8(text));
  // The buffer is the caller's to free whether the call succeeded or not, and freeing null is
  // allowed.
  CoTaskMemFree(text);
  return folder;
}

using Table = std::unordered_map<uint32_t, std::filesystem::path>;

Table BuildTable() {
  const std::filesystem::path pd = KnownFolder(FOLDERID_ProgramData) / kProductFolder;
  const std::filesystem::path pf = KnownFolder(FOLDERID_ProgramFiles) / kProductFolder;
  const auto at = [](DirectoryIdx index) { return static_cast<uint32_t>(index); };
  // ProgramFilesDir is the same folder as ProgramFiles but with a trailing separator, which
  // appending an empty path adds.
  return Table{
      {at(DirectoryIdx::ProgramFiles), pf},
      {at(DirectoryIdx::ProgramData), pd},
      {at(DirectoryIdx::Runtimes), pd / "Runtimes"},
      {at(DirectoryIdx::Bootstrappers), pd / "Bootstrappers"},
      {at(DirectoryIdx::Bin), pd / "Bin"},
      {at(DirectoryIdx::BinCommon), pd / "Bin/Common"},
      {at(DirectoryIdx::ModulesSystem), pd / "Modules/System"},
      {at(DirectoryIdx::ModulesApplication), pd / "Modules/Application"},
      {at(DirectoryIdx::Data), pd / "Data"},
      {at(DirectoryIdx::Updates), pd / "Updates"},
      {at(DirectoryIdx::Logs), pd / "logs"},
      {at(DirectoryIdx::Comm), pd / "Comm"},
      {at(DirectoryIdx::CommExt), pd / "Comm/Ext"},
      {at(DirectoryIdx::Modules), pd / "Modules"},
      {at(DirectoryIdx::Executables), pd / "Executables"},
      {at(DirectoryIdx::ProgramFilesDir), pf / ""},
      {at(DirectoryIdx::Temp), pd / "Temp"},
  };
}

// Read-only once built; only a test program builds it again.
Table& TheTable() {
  static Table table = BuildTable();
  return table;
}

}  // namespace

std::filesystem::path GetDirectoryPath(DirectoryIdx index) {
  const Table& table = TheTable();
  const auto found = table.find(static_cast<uint32_t>(index));
  if (found == table.end()) throw std::runtime_error("Invalid directory index specified");
  return found->second;
}

}  // namespace mvkfl::filesystem

void mvkfl::test_hooks::RebuildDirectoryTable() { filesystem::TheTable() = filesystem::BuildTable(); }
