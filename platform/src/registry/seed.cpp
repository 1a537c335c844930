#include "registry/seed.h"

#include <win32/state.h>
#include <win32/winreg.h>

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "registry/hive.h"
#include "registry/text.h"

namespace win32::registry {
namespace {

const char16_t kCurrentVersion[] = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
const char16_t kProfileList[] = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
// The keys whose values mirror the machine.
const char16_t kCryptography[] = u"SOFTWARE\\Microsoft\\Cryptography";
const char16_t kProcessor[] = u"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";
const char16_t kTimeZoneInformation[] = u"SYSTEM\\CurrentControlSet\\Control\\TimeZoneInformation";
const char16_t kTimeZones[] = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Time Zones";

std::string ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void SetString(Hive& hive, int64_t key, const char16_t* name, const std::string& text, DWORD type = REG_SZ) {
  std::u16string data = Widen(text);
  data.push_back(u'\0');
  hive.SetValue(key, name, type, reinterpret_cast<const BYTE*>(data.data()), data.size() * sizeof(char16_t));
}

void SetDword(Hive& hive, int64_t key, const char16_t* name, DWORD value) {
  hive.SetValue(key, name, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

// /etc/machine-id holds 32 hex digits; Windows writes the machine GUID as 8-4-4-4-12 in lower case.
std::string MachineGuid() {
  std::string id = ReadFile("/etc/machine-id");
  while (!id.empty() && std::isspace(static_cast<unsigned char>(id.back()))) id.pop_back();
  if (id.size() != 32) return {};
  for (char& c : id) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" + id.substr(16, 4) + "-" +
         id.substr(20);
}

// Only the first processor's lines are read: the kernel formats /proc/cpuinfo as it is read, and
// all of it (the clock of every processor) takes about a millisecond on a large machine.
std::string ProcessorName() {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line) && !line.empty();) {
    if (line.compare(0, 10, "model name") != 0) continue;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    size_t start = colon + 1;
    while (start < line.size() && line[start] == ' ') ++start;
    return line.substr(start);
  }
  return {};
}

// The zone's name as the tz database spells it (Europe/Berlin).
std::string ZoneNameOfLocaltime() {
  char target[4096];
  const ssize_t n = ::readlink("/etc/localtime", target, sizeof target - 1);
  if (n > 0) {
    const std::string link(target, static_cast<size_t>(n));
    const size_t at = link.find("zoneinfo/");
    if (at != std::string::npos && at + 9 < link.size()) return link.substr(at + 9);
  }
  std::string name = ReadFile("/etc/timezone");
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.pop_back();
  return name.empty() ? "UTC" : name;
}

// The POSIX rule that ends a version 2+ TZif file ("CET-1CEST,M3.5.0,M10.5.0/3").
std::string FooterRule(const std::string& file) {
  if (file.size() < 6 || file.compare(0, 4, "TZif") != 0 || file[4] < '2' || file.back() != '\n') return {};
  const size_t start = file.rfind('\n', file.size() - 2);
  if (start == std::string::npos) return {};
  return file.substr(start + 1, file.size() - start - 2);
}

// The zone in force for this process, as the C library takes it: TZ when set (":Europe/Berlin",
// "Europe/Berlin", a path to a zone file, or a POSIX rule such as "EST5EDT"; empty means UTC),
// else /etc/localtime.
struct Zone {
  std::string name;
  std::string rule;  // POSIX form: the standard offset is written west-positive
};

Zone CurrentZone() {
  const char* tz = std::getenv("TZ");
  if (tz == nullptr) return {ZoneNameOfLocaltime(), FooterRule(ReadFile("/etc/localtime"))};
  std::string setting = tz;
  if (!setting.empty() && setting[0] == ':') setting.erase(0, 1);
  if (setting.empty()) return {"UTC", "UTC0"};
  if (setting.find("..") == std::string::npos) {
    const std::string path = setting[0] == '/' ? setting : "/usr/share/zoneinfo/" + setting;
    const std::string rule = FooterRule(ReadFile(path.c_str()));
    if (!rule.empty()) {
      const size_t at = setting[0] == '/' ? setting.find("zoneinfo/") : std::string::npos;
      return {at != std::string::npos ? setting.substr(at + 9) : setting, rule};
    }
  }
  return {setting, setting};
}

// The standard offset east of UTC in minutes.
int StandardOffsetMinutes(const std::string& rule) {
  size_t i = 0;
  if (i < rule.size() && rule[i] == '<') {
    i = rule.find('>');
    if (i == std::string::npos) return 0;
    ++i;
  } else {
    while (i < rule.size() && std::isalpha(static_cast<unsigned char>(rule[i]))) ++i;
  }
  int sign = 1;
  if (i < rule.size() && (rule[i] == '+' || rule[i] == '-')) sign = rule[i++] == '-' ? -1 : 1;
  int hours = 0, minutes = 0;
  while (i < rule.size() && std::isdigit(static_cast<unsigned char>(rule[i])) && hours < 1000)
    hours = hours * 10 + (rule[i++] - '0');
  if (i < rule.size() && rule[i] == ':') {
    ++i;
    while (i < rule.size() && std::isdigit(static_cast<unsigned char>(rule[i])) && minutes < 1000)
      minutes = minutes * 10 + (rule[i++] - '0');
  }
  return -sign * (hours * 60 + minutes);
}

std::string ZoneDisplay(const Zone& zone) {
  const int offset = StandardOffsetMinutes(zone.rule);
  const int magnitude = offset < 0 ? -offset : offset;
  char text[32];
  std::snprintf(text, sizeof text, "(UTC%c%02d:%02d) ", offset < 0 ? '-' : '+', magnitude / 60 % 100,
                magnitude % 60);
  return text + zone.name;
}

// Writes the machine's text unless someone else wrote the value since the stand-in last mirrored
// it (the hive's meta table remembers what that was).
void Mirror(Hive& hive, const std::u16string& path, const char16_t* name, const std::string& text) {
  const int64_t key = hive.EnsurePath(kHiveRoot, path);
  const std::string record = "mirror:" + Narrow(path) + "\\" + Narrow(std::u16string(name));
  DWORD type = 0;
  Bytes data;
  const bool present = hive.GetValue(key, name, &type, &data);
  std::string current;
  if (present && type == REG_SZ && data.size() % 2 == 0) {
    current = Narrow(reinterpret_cast<const char16_t*>(data.data()), data.size() / 2);
    while (!current.empty() && current.back() == '\0') current.pop_back();
  }
  std::string last;
  const bool recorded = hive.GetMeta(record, &last);
  if (present && recorded && (type != REG_SZ || current != last)) return;
  if (!present || type != REG_SZ || current != text) SetString(hive, key, name, text);
  if (!recorded || last != text) hive.SetMeta(record, text);
}

// setpwent/endpwent around a walk of the passwd database, also when the walk throws.
class PasswdScan {
 public:
  PasswdScan() { setpwent(); }
  PasswdScan(const PasswdScan&) = delete;
  PasswdScan& operator=(const PasswdScan&) = delete;
  ~PasswdScan() { endpwent(); }
};

}  // namespace

void SeedMachineHive(Hive& hive) {
  const int64_t version = hive.EnsurePath(kHiveRoot, kCurrentVersion);
  SetDword(hive, version, u"CurrentMajorVersionNumber", 10);
  SetDword(hive, version, u"CurrentMinorVersionNumber", 0);
  SetString(hive, version, u"CurrentBuildNumber", "19045");
  hive.EnsurePath(kHiveRoot, kProfileList);

  // The keys behind HKEY_CLASSES_ROOT and HKEY_CURRENT_CONFIG.
  hive.EnsurePath(kHiveRoot, u"SOFTWARE\\Classes");
  hive.EnsurePath(kHiveRoot, u"SYSTEM\\CurrentControlSet\\Hardware Profiles\\Current");
}

void RefreshMirrors(Hive& hive) {
  if (const std::string guid = MachineGuid(); !guid.empty())
    Mirror(hive, kCryptography, u"MachineGuid", guid);
  if (const std::string cpu = ProcessorName(); !cpu.empty())
    Mirror(hive, kProcessor, u"ProcessorNameString", cpu);

  const Zone zone = CurrentZone();
  Mirror(hive, kTimeZoneInformation, u"TimeZoneKeyName", zone.name);
  // A zone name may hold '/' (valid in a key name) but never a backslash.
  std::u16string zoneKey = Widen(zone.name);
  for (char16_t& c : zoneKey)
    if (c == u'\\') c = u'/';
  Mirror(hive, std::u16string(kTimeZones) + u"\\" + zoneKey, u"Display", ZoneDisplay(zone));
}

std::unordered_map<int64_t, unsigned> FactKeys(Hive& hive) {
  std::unordered_map<int64_t, unsigned> keys;
  // The zone's own key lies below Time Zones and may not exist until the zone is mirrored.
  for (const char16_t* path : {kCryptography, kProcessor, kTimeZoneInformation, kTimeZones})
    keys[hive.EnsurePath(kHiveRoot, path)] |= kMirrors;
  keys[hive.EnsurePath(kHiveRoot, kProfileList)] |= kProfiles;
  return keys;
}

void RefreshFacts(Hive& hive, unsigned facts) {
  if (facts & kMirrors) RefreshMirrors(hive);
  if (facts & kProfiles) SyncProfiles(hive);
}

void SeedUserHive(Hive& hive) { hive.EnsurePath(kHiveRoot, u"Software"); }

void SyncProfiles(Hive& hive) {
  const int64_t list = hive.EnsurePath(kHiveRoot, kProfileList);
  std::set<std::string> seen;
  PasswdScan scan;
  struct passwd entry;
  struct passwd* result = nullptr;
  std::string buffer(16384, '\0');
  while (getpwent_r(&entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr) {
    const std::string sid = user_sid_string(entry.pw_uid);
    if (!seen.insert(sid).second || entry.pw_dir == nullptr || *entry.pw_dir == '\0') continue;
    const std::u16string name = Widen(sid);
    int64_t id;
    if (hive.Child(list, name, &id)) continue;
    id = hive.AddChild(list, name, false);
    SetString(hive, id, u"ProfileImagePath", entry.pw_dir, REG_EXPAND_SZ);
  }
}

}  // namespace win32::registry
