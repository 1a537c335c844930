/*
 * Reports which accounts logged on to this machine in the last 90 days, as a JSON array read from
 * the Security event log. GetLocalUsers opens the query and hands it to a Collector, which drains
 * it in batches and renders four values from each event. Both the subject and the target account
 * of an event are filed in a map under their SID text, so repeated events add logins to one user.
 * Names come from LSA lookups made while the event's SID is still in memory. The users are then
 * sorted by login count and turned into JSON by the to_json overloads.
 */
#include <mvkfl/inventory/inventory.h>
#include <mvkfl/inventory/local_users.h>
#include <mvkfl/log/log.h>
#include <mvkfl/os/error.h>
#include <mvkfl/string/string.h>

#include <win32/errors.h>
#include <win32/lmaccess.h>
#include <win32/ntsecapi.h>
#include <win32/sddl.h>
#include <win32/secext.h>
#include <win32/winevt.h>

#include <date/date.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

namespace mvkfl::inventory {

namespace detail {

// The timestamp counts 100 ns units since 1970, so dividing by 10,000,000 gives whole seconds:
// 17000000000000000 becomes 1700000000 and prints as 2023-11-14T22:13:20+0000. A timestamp of zero
// means no time and gives an empty string.
void to_json(nlohmann::json& json, const Login& login) {
  std::string when;
  if (login.timestamp != 0) {
    const date::sys_seconds seconds{std::chrono::seconds(login.timestamp / 10000000)};
    when = date::format("%FT%T%z", seconds);
  }
  const char* type = login.type == LoginType::Local ? "LOCAL" : login.type == LoginType::Remote ? "REMOTE" : "";
  json = nlohmann::json{{"loginTimestamp", when}, {"type", type}};
}

// The JSON library finds these overloads by argument-dependent lookup, so they have to stay in the
// namespace of Login and User. Domain, full name and UPN are left out when empty, while
// localUsername and logins90Days are written even when they are empty.
void to_json(nlohmann::json& json, const User& user) {
  json = nlohmann::json::object();
  if (!user.domain.empty()) json["domain"] = user.domain;
  if (!user.fullName.empty()) json["fullName"] = user.fullName;
  json["localUsername"] = user.localUsername;
  json["logins90Days"] = user.logins;
  if (!user.upn.empty()) json["upn"] = user.upn;
}

}  // namespace detail

namespace {

using detail::Login;
using detail::LoginType;
using detail::User;

// Event 4624 is a successful logon. timediff works in milliseconds, and 7776000000 ms is 90 days
// of 86,400,000 ms. The comparison is written as &lt;= because the query is XML.
constexpr const char16_t* kQuery =
    u"<QueryList><Query Id=\"0\" Path=\"Security\"><Select Path=\"Security\">Event[System[(EventID=4624) and "
    u"TimeCreated[timediff(@SystemTime) &lt;= 7776000000]]][EventData[Data[@Name = 'LogonType'] and (Data=2 or "
    u"Data=3 or Data=7 or Data=10 or Data=11)]]</Select></Query></QueryList>";
constexpr DWORD kBatch = 500;
constexpr int64_t kEpochDifference = 116444736000000000LL;  // 1601 to 1970 in 100 ns
constexpr uint32_t kInteractive = 2;
constexpr uint32_t kNetwork = 3;
// The local system account and the null SID, neither of which stands for a person. AddAccount
// drops them before a user entry is made.
const char* const kIgnoredSids[] = {"S-1-5-18", "S-1-0-0"};

// Lets a unique_ptr own an event log handle. unique_ptr skips the deleter for null, so a failed
// EvtQuery or EvtCreateRenderContext needs no special case.
struct EvtCloser {
  void operator()(EVT_HANDLE handle) const { EvtClose(handle); }
};
using EvtHandle = std::unique_ptr<EVT_HANDLE__, EvtCloser>;

struct LsaCloser {
  void operator()(void* handle) const { LsaClose(handle); }
};
using LsaPolicy = std::unique_ptr<void, LsaCloser>;

// LSA, the network API and ConvertSidToStringSidW each hand out memory with its own release
// function. The three deleters keep them apart, and a buffer must be paired with the one that
// matches its source.
struct LsaMemory {
  void operator()(void* memory) const { LsaFreeMemory(memory); }
};
struct NetMemory {
  void operator()(void* memory) const { NetApiBufferFree(memory); }
};
struct LocalMemory {
  void operator()(void* memory) const { LocalFree(memory); }
};

void Debug(const std::string& message) { log::Write(log::Severity::Debug, message); }

std::string ErrorText(DWORD code) { return os::GetErrMsg(code); }

// Length counts bytes, not characters, and the buffer need not end in a NUL, so the length has to
// be passed on: a Length of 10 gives 5 characters.
std::string Narrow(const LSA_UNICODE_STRING& text) {
  if (text.Buffer == nullptr) return {};
  return string::Utf16ToUtf8(std::u16string(text.Buffer, text.Length / sizeof(WCHAR)));
}

enum class What { Name, Domain };

// One run's state: the users by SID text and the translated principal names.
class Collector {
 public:
  // Returns the users with the most logins first. The records are moved out of users_, so a
  // Collector serves one run only.
  std::vector<User> Collect(EVT_HANDLE query) {
    EVT_HANDLE batch[kBatch];
    DWORD returned = 0;
    while (EvtNext(query, kBatch, batch, INFINITE, 0, &returned)) {
      // Own every handle of the batch first, so each is closed whatever happens.
      std::vector<EvtHandle> events;
      for (DWORD i = 0; i < returned; ++i) events.emplace_back(batch[i]);
      for (const EvtHandle& event : events) ProcessLogonEvent(event.get());
    }
    // EvtNext returns false both at the end of the results and on failure, and only the error code
    // tells them apart. After a failure the users gathered so far are still returned.
    const DWORD error = GetLastError();
    if (error != ERROR_NO_MORE_ITEMS) Debug(fmt::format("EvtNext failed with {}", error));

    std::vector<User> users;
    // The map yields users in the order of their SID text, and the stable sort keeps that order
    // among equal counts. Counts of 2, 5 and 2 come out as 5, then the first 2, then the second.
    for (auto& [sid, user] : users_) users.push_back(std::move(user));
    std::stable_sort(users.begin(), users.end(),
                     [](const User& a, const User& b) { return a.logins.size() > b.logins.size(); });
    return users;
  }

 private:
  // Renders one event into an array of typed values and passes both of its accounts on. An event
  // that can't be rendered is logged and skipped, so the rest of the batch still counts.
  void ProcessLogonEvent(EVT_HANDLE event) {
    static const char16_t* kPaths[] = {u"Event/System/TimeCreated/@SystemTime",
                                       u"Event/EventData/Data[@Name='SubjectUserSid']",
                                       u"Event/EventData/Data[@Name='TargetUserSid']",
                                       u"Event/EventData/Data[@Name='LogonType']"};
    // The rendered values come back in the order of kPaths, and the indexes 0 to 3 used below
    // depend on it. A change to the list must be matched there.
    const EvtHandle context(EvtCreateRenderContext(4, kPaths, EvtRenderContextValues));
    if (!context) {
      Debug(fmt::format("EvtCreateRenderContext failed with {}", ErrorText(GetLastError())));
      return;
    }
    DWORD used = 0, count = 0;
    // This call passes no buffer and is meant to fail with ERROR_INSUFFICIENT_BUFFER, leaving the
    // needed byte count in used. Any other outcome, success included, gives no size to work with.
    if (EvtRender(context.get(), event, EvtRenderEventValues, 0, nullptr, &used, &count) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      log::Write(log::Severity::Error, fmt::format("Could not determine required size while processing login event: {}",
                                                   ErrorText(GetLastError())));
      return;
    }
    // EVT_VARIANT holds pointers: keep the buffer aligned for them.
    std::vector<uint64_t> buffer((used + sizeof(uint64_t) - 1) / sizeof(uint64_t));
    if (!EvtRender(context.get(), event, EvtRenderEventValues, used, buffer.data(), &used, &count)) {
      const DWORD error = GetLastError();
      if (error != 0) Debug(fmt::format("EvtRender failed with {}", ErrorText(error)));
      return;
    }
    if (count < 4) return;
    // The SID pointers in these variants point into the same buffer, so it must stay alive and
    // unchanged until both AddAccount calls are done.
    const auto* values = reinterpret_cast<const EVT_VARIANT*>(buffer.data());

    // Stays empty for the other logon types the query lets through, such as 7, 10 and 11. Their
    // accounts are still listed, but without a login entry.
    std::optional<Login> login;
    // The type tags are checked before the values because EVT_VARIANT is a union, and reading the
    // wrong member would give a meaningless number.
    if (values[3].Type == EvtVarTypeUInt32 && values[0].Type == EvtVarTypeFileTime &&
        (values[3].UInt32Val == kInteractive || values[3].UInt32Val == kNetwork)) {
      const int64_t fileTime = static_cast<int64_t>(values[0].FileTimeVal);
      // The integer division and multiplication drop everything below a millisecond before the
      // epoch is moved to 1970. A file time of 116444736000012345 becomes 116444736000010000 and
      // then 10000, which is 1 ms after the start of 1970.
      login = Login{values[3].UInt32Val == kInteractive ? LoginType::Local : LoginType::Remote,
                    fileTime / 10000 * 10000 - kEpochDifference};
    }
    AddAccount(values[1], "subject", login);
    AddAccount(values[2], "target", login);
  }

  void AddAccount(const EVT_VARIANT& value, const char* role, const std::optional<Login>& login) {
    if (value.Type != EvtVarTypeSid || value.SidVal == nullptr) return;
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(value.SidVal, &text)) return;
    const std::unique_ptr<WCHAR, LocalMemory> owned(text);
    const std::string sid = string::Utf16ToUtf8(text);
    if (sid.empty() || std::find(std::begin(kIgnoredSids), std::end(kIgnoredSids), sid) != std::end(kIgnoredSids))
      return;
    // Creates the entry on the first sighting of a SID and finds it again afterwards. References
    // into a std::map stay valid when other entries are added.
    User& user = users_[sid];
    Debug(fmt::format("Populating user info for {} SID: {}", role, sid));
    PopulateUserInfo(user, value.SidVal);
    if (login) user.logins.push_back(*login);
  }

  // Fills only the fields that are still empty, so a lookup that gave nothing is tried again at
  // the next event for the same SID. The domain must come first, because the UPN translation
  // further down needs it.
  void PopulateUserInfo(User& user, PSID sid) {
    LSA_OBJECT_ATTRIBUTES attributes{};
    LSA_HANDLE handle = nullptr;
    const NTSTATUS status = LsaOpenPolicy(nullptr, &attributes, POLICY_ALL_ACCESS, &handle);
    if (status != STATUS_SUCCESS) {
      // LSA functions return an NTSTATUS, which has to be mapped to a Win32 error before ErrorText
      // can look it up.
      log::Write(log::Severity::Error, fmt::format("LsaOpenPolicy failed with {}", ErrorText(LsaNtStatusToWinError(status))));
      log::Write(log::Severity::Error, "Unable to populate user info because missing LSA handle");
      return;
    }
    const LsaPolicy policy(handle);
    if (user.domain.empty()) {
      user.domain = LookupSid(handle, sid, What::Domain, LSA_LOOKUP_PREFER_INTERNET_NAMES);
      Debug(fmt::format("Assigned domain |{}|", user.domain));
    }
    if (user.localUsername.empty()) {
      user.localUsername = LookupSid(handle, sid, What::Name, LSA_LOOKUP_DISALLOW_CONNECTED_ACCOUNT_INTERNET_SID);
      Debug(fmt::format("Assigned local username |{}|", user.localUsername));
      // The full name is asked for only in the pass that looks up the local name. Once
      // localUsername is set, an empty full name is not tried again.
      if (user.fullName.empty()) {
        user.fullName = GetFullName(user.localUsername);
        Debug(fmt::format("Assigned full name |{}|", user.fullName));
      }
    }
    if (user.upn.empty()) {
      // With this option the lookup may itself return a name containing '@', which is taken as the
      // UPN. A plain name such as "ann" in domain "CORP" is instead translated as "CORP\ann".
      const std::string name = LookupSid(handle, sid, What::Name, LSA_LOOKUP_PREFER_INTERNET_NAMES);
      if (!name.empty() && name.find('@') != std::string::npos) {
        user.upn = name;
        Debug(fmt::format("Assigned UPN from lsa lookup |{}|", user.upn));
      } else if (!name.empty() && !user.domain.empty()) {
        const std::string translated = TranslateToUpn(name, user.domain);
        if (translated.find('@') != std::string::npos) {
          user.upn = translated;
          Debug(fmt::format("Assigned UPN from translation |{}|", user.upn));
        }
      }
    }
  }

  // Looks up a single SID and returns its account name or its domain name, or an empty string on
  // failure. The option decides which form of the name LSA prefers.
  static std::string LookupSid(LSA_HANDLE policy, PSID sid, What what, ULONG option) {
    PLSA_REFERENCED_DOMAIN_LIST domains = nullptr;
    PLSA_TRANSLATED_NAME names = nullptr;
    const NTSTATUS status = LsaLookupSids2(policy, option, 1, &sid, &domains, &names);
    // Both buffers are taken over before the status is checked, so they are also freed on the
    // early returns.
    const std::unique_ptr<LSA_REFERENCED_DOMAIN_LIST, LsaMemory> ownedDomains(domains);
    const std::unique_ptr<LSA_TRANSLATED_NAME, LsaMemory> ownedNames(names);
    if (status != STATUS_SUCCESS) {
      Debug(fmt::format("LsaLookupSids2 failed with {}", ErrorText(LsaNtStatusToWinError(status))));
      return {};
    }
    if (names == nullptr) return {};
    if (what == What::Name) return Narrow(names->Name);
    // The index points into the separate domain list and is negative when the SID has no domain
    // there. The sign is tested before the cast to unsigned: index 0 with one entry is accepted,
    // index -1 is not.
    const LONG index = names->DomainIndex;
    const ULONG entries = domains != nullptr ? domains->Entries : 0;
    if (index >= 0 && static_cast<ULONG>(index) < entries) return Narrow(domains->Domains[index].Name);
    log::Write(log::Severity::Warning,
               fmt::format("LsaLookup unsuccessful: mode={}, domainIndex={}, domainEntries={}", 1, index, entries));
    return {};
  }

  std::string TranslateToUpn(const std::string& name, const std::string& domain) {
    // One string serves as cache key and as the domain\name form that NameSamCompatible expects.
    const std::string key = domain + "\\" + name;
    if (const auto cached = upnCache_.find(key); cached != upnCache_.end()) return cached->second;
    const std::u16string account = string::Utf8ToUtf16(key);
    ULONG size = 0;
    // With no buffer the call only reports the size it needs. A size still at zero means there is
    // nothing to fetch.
    TranslateNameW(account.c_str(), NameSamCompatible, NameUserPrincipal, nullptr, &size);
    if (size != 0) {
      std::u16string buffer(size, u'\0');
      if (TranslateNameW(account.c_str(), NameSamCompatible, NameUserPrincipal, buffer.data(), &size)) {
        // Going through c_str() ends the text at the first NUL, so the terminator counted in size
        // does not become part of the name.
        const std::string upn = string::Utf16ToUtf8(buffer.c_str());
        if (!upn.empty() && upn.find('@') != std::string::npos) upnCache_[key] = upn;
      } else {
        Debug(fmt::format("TranslateNameW failed with {}", ErrorText(GetLastError())));
      }
    }
    // operator[] adds an empty entry when nothing was stored above. A failed translation is
    // therefore remembered too and not repeated for the same account.
    return upnCache_[key];
  }

  // The null server name asks this machine, so an account it can't find gives an empty string.
  // Level 10 selects the USER_INFO_10 layout that the cast below relies on.
  static std::string GetFullName(const std::string& name) {
    const std::u16string wide = string::Utf8ToUtf16(name);
    LPBYTE buffer = nullptr;
    const NET_API_STATUS status = NetUserGetInfo(nullptr, wide.c_str(), 10, &buffer);
    const std::unique_ptr<BYTE, NetMemory> owned(buffer);
    if (status != NERR_Success) {
      Debug(fmt::format("Error getting user info: {}", status));
      return {};
    }
    // The name pointer leads into the buffer held by owned, so the text is copied out before the
    // function returns.
    const auto* info = reinterpret_cast<const USER_INFO_10*>(buffer);
    return info->usri10_full_name != nullptr ? string::Utf16ToUtf8(info->usri10_full_name) : std::string();
  }

  std::map<std::string, User> users_;
  std::map<std::string, std::string> upnCache_;
};

}  // namespace

// Returns an empty string when the log can't be queried, but "[]" when the query works and finds
// no accounts.
std::string GetLocalUsers() {
  // The reverse direction delivers the newest events first, so each user's logins are listed from
  // newest to oldest.
  const EvtHandle query(EvtQuery(nullptr, u"Security", kQuery, EvtQueryChannelPath | EvtQueryReverseDirection));
  if (!query) {
    Debug("Unsuccessful return from EvtQuery(), err=" + std::to_string(GetLastError()));
    return "";
  }
  const std::vector<User> users = Collector().Collect(query.get());
  nlohmann::json list = nlohmann::json::array();
  for (const User& user : users) list.push_back(user);
  // Writes compact JSON without escaping non-ASCII characters. The strict handler makes dump throw
  // if a string is not valid UTF-8.
  return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

}  // namespace mvkfl::inventory
