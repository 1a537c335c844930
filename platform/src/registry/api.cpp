// The registry calls: argument checks, access checks and one hive transaction each.
#include <win32/errors.h>
#include <win32/winreg.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "registry/environment.h"
#include "registry/hive.h"
#include "registry/keys.h"
#include "registry/text.h"

namespace win32::registry {
namespace {

// Grant strips these rights, or refuses them, when the hive cannot be written. READ_CONTROL is not
// among them although KEY_WRITE includes it, so a maximum-access open on such a hive still keeps
// it.
constexpr REGSAM kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC | WRITE_OWNER;
// MapAccess removes these bits after translating them. The later checks test specific bits such as
// KEY_QUERY_VALUE, so a generic bit left in a handle's access would grant nothing.
constexpr REGSAM kGenericRights = GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED;
// Counted in UTF-16 units without the terminator; WriteValue refuses longer names.
constexpr size_t kMaxValueName = 16383;

using Parts = std::vector<std::u16string>;

// Each exported call runs its body in here, because no exception may cross the C interface.
// Running out of memory keeps a status of its own, and anything else that is thrown becomes a
// registry I/O failure. As the function is noexcept, an exception that got past these handlers
// would end the process.
template <class F>
LSTATUS Guard(F&& f) noexcept {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return ERROR_OUTOFMEMORY;
  } catch (...) {
    return ERROR_REGISTRY_IO_FAILED;
  }
}

// A null string becomes an empty one. As a subkey path that means the base key itself, and as a
// value name the unnamed value, so the callers need no null branch. The narrow overload widens
// first, which lets the A and W calls share everything below.
std::u16string Text(LPCWSTR s) { return s != nullptr ? std::u16string(s) : std::u16string(); }
std::u16string Text(LPCSTR s) { return s != nullptr ? Widen(s, std::strlen(s)) : std::u16string(); }

bool IsStringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// Splits a subkey path at '\'. A trailing '\' adds nothing; any other empty component is invalid.
LONG SplitPath(const std::u16string& path, Parts* parts) {
  parts->clear();
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find(u'\\', start);
    if (end == start) return ERROR_BAD_PATHNAME;
    // The end must be made finite before start = end + 1: npos + 1 wraps to 0 and the loop would
    // begin the path again.
    if (end == std::u16string::npos) end = path.size();
    parts->push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return ERROR_SUCCESS;
}

// Generic and maximum rights become key rights; both registry views at once is refused.
LONG MapAccess(REGSAM sam, REGSAM* out) {
  // KEY_WOW64_RES covers both view bits, so a single one passes this test. It is then cleared from
  // the access and has no further effect here.
  if ((sam & KEY_WOW64_RES) == KEY_WOW64_RES) return ERROR_INVALID_PARAMETER;
  REGSAM access = sam & ~(KEY_WOW64_RES | kGenericRights);
  if (sam & GENERIC_READ) access |= KEY_READ;
  if (sam & GENERIC_WRITE) access |= KEY_WRITE;
  if (sam & GENERIC_EXECUTE) access |= KEY_EXECUTE;
  // MAXIMUM_ALLOWED starts out as full access; Grant takes the write rights away again once the
  // target's hive is known.
  if (sam & (GENERIC_ALL | MAXIMUM_ALLOWED)) access |= KEY_ALL_ACCESS;
  *out = access;
  return ERROR_SUCCESS;
}

// A hive the caller may not write grants no write rights (MAXIMUM_ALLOWED takes what there is).
LONG Grant(const KeyRef& key, REGSAM sam, REGSAM* access) {
  // The test looks at the mapped access, so a GENERIC_WRITE request counts as a write request too.
  // A key for which users() holds passes with its rights unchanged, and the calls that would
  // change it refuse it themselves.
  if (key.users() || key.hive->writable() || (*access & kWriteRights) == 0) return ERROR_SUCCESS;
  // MapAccess has already cleared MAXIMUM_ALLOWED from the access, so the caller's original
  // request has to be consulted here.
  if ((sam & MAXIMUM_ALLOWED) == 0) return ERROR_ACCESS_DENIED;
  *access &= ~kWriteRights;
  return ERROR_SUCCESS;
}

// Below HKEY_USERS the first component names a user's hive; the caller's own is made on demand.
LONG EnterUserHive(KeyRef* from, Parts* parts, bool allowOwn) {
  // Acts only on HKEY_USERS with a non-empty path. A path of a SID followed by Software turns from
  // into the root of that SID's hive and leaves only Software in parts. With an empty path from
  // stays HKEY_USERS, which callers must check before they use its hive. allowOwn is false for
  // deletion, so that deleting does not bring a hive into being.
  if (!from->users() || parts->empty()) return ERROR_SUCCESS;
  std::shared_ptr<Hive> hive;
  const LONG status = UserHive(parts->front(), allowOwn && IsOwnSid(parts->front()), &hive);
  if (status != ERROR_SUCCESS) return status;
  *from = KeyRef{hive, kHiveRoot, false};
  parts->erase(parts->begin());
  return ERROR_SUCCESS;
}

// Walks parts below from. found is how many components exist (all of them on success); facts
// gathers the machine facts still to be taken that the keys passed show.
LONG Walk(Hive& hive, int64_t from, const Parts& parts, int64_t* id, size_t* found, unsigned* facts = nullptr) {
  // Must run inside a hive transaction. A handle can outlive its key, so the starting key is
  // checked first and a missing one is reported as deleted, not as not found.
  if (!hive.Alive(from)) return ERROR_KEY_DELETED;
  *id = from;
  *found = 0;
  if (facts != nullptr) *facts |= hive.PendingFactsAt(from);
  for (const auto& component : parts) {
    // Child writes id only when it finds the component, so after a failure id is the deepest
    // existing key and found is the index of the first missing part. With A\B\C where only A
    // exists, found is 1 and id is A's; CreateKey goes on from exactly there.
    if (!hive.Child(*id, component, id)) return ERROR_FILE_NOT_FOUND;
    ++*found;
    if (facts != nullptr) *facts |= hive.PendingFactsAt(*id);
  }
  return ERROR_SUCCESS;
}

// A read-only walk; when it passed the keys of a fact this process has not taken yet, the fact is
// taken and the walk made again, so that it sees the machine as the fact stands now.
LONG WalkWithFacts(Hive& hive, int64_t from, const Parts& parts, int64_t* id, size_t* found) {
  // Facts are taken even when the first walk failed, since taking them may create the very key
  // that was missing; that is why the first status is dropped. TakeFacts locks the hive and runs
  // its own transaction, so it has to stand between the two runs and not inside one. The second
  // walk collects no facts, so this ends after one repeat even if taking them failed.
  unsigned facts = 0;
  LONG status = hive.Run(false, [&] { return Walk(hive, from, parts, id, found, &facts); });
  if (facts == 0) return status;
  hive.TakeFacts(facts);
  return hive.Run(false, [&] { return Walk(hive, from, parts, id, found); });
}

// Resolves a path without creating keys in it, though the caller's own user hive may be made on
// the way. parts is taken by value because EnterUserHive removes the SID from it.
LONG Locate(const KeyRef& base, Parts parts, KeyRef* out) {
  KeyRef from = base;
  LONG status = EnterUserHive(&from, &parts, true);
  if (status != ERROR_SUCCESS) return status;
  // Still HKEY_USERS here means the path was empty, so the result is that key itself and there is
  // no hive to walk.
  if (from.users()) {
    *out = from;
    return ERROR_SUCCESS;
  }
  int64_t id = from.id;
  size_t found = 0;
  status = WalkWithFacts(*from.hive, from.id, parts, &id, &found);
  if (status != ERROR_SUCCESS) return status;
  *out = KeyRef{from.hive, id, parts.empty() && from.predefined};
  // The predefined mark survives only when no component was walked. DeleteKeyAt relies on it to
  // refuse deleting a predefined key through a handle opened on it with an empty path.
  return ERROR_SUCCESS;
}

// Opens the key if it exists and otherwise creates each missing component. A read-only walk comes
// first, so opening an existing key takes no write lock and does not need KEY_CREATE_SUB_KEY on
// the base handle.
LONG CreateKey(const OpenKey& base, Parts parts, DWORD options, KeyRef* out, DWORD* disposition) {
  KeyRef from = base.key;
  // HKEY_USERS holds the hives that exist; only the caller's own may appear.
  LONG status = EnterUserHive(&from, &parts, true);
  if (status == ERROR_FILE_NOT_FOUND) return ERROR_ACCESS_DENIED;
  if (status != ERROR_SUCCESS) return status;
  *disposition = REG_OPENED_EXISTING_KEY;
  if (from.users()) {
    *out = from;
    return ERROR_SUCCESS;
  }
  Hive& hive = *from.hive;
  int64_t id = from.id;
  size_t found = 0;
  status = WalkWithFacts(hive, from.id, parts, &id, &found);
  if (status == ERROR_FILE_NOT_FOUND) {
    if ((base.access & KEY_CREATE_SUB_KEY) == 0) return ERROR_ACCESS_DENIED;
    const bool isVolatile = (options & REG_OPTION_VOLATILE) != 0;
    status = hive.Run(true, [&]() -> LONG {
      // The walk is repeated under the write lock because another process may have created or
      // deleted keys since the first one. If the whole path exists by now, the loop adds nothing
      // and the disposition stays REG_OPENED_EXISTING_KEY. A component that is still missing is no
      // error here: the loop starts at it.
      LONG walked = Walk(hive, from.id, parts, &id, &found);
      if (walked == ERROR_KEY_DELETED) return walked;
      for (size_t i = found; i < parts.size(); ++i) {
        // A lasting key under a volatile one would vanish with its parent at the next restart.
        // Only the first missing component can fail this test, since the ones added after it are
        // lasting themselves; so nothing has been added when the call is refused.
        if (!isVolatile && hive.IsVolatile(id)) return ERROR_CHILD_MUST_BE_VOLATILE;
        id = hive.AddChild(id, parts[i], isVolatile);
        *disposition = REG_CREATED_NEW_KEY;
      }
      return ERROR_SUCCESS;
    });
  }
  if (status != ERROR_SUCCESS) return status;
  *out = KeyRef{from.hive, id, parts.empty() && from.predefined};
  return ERROR_SUCCESS;
}

// HKEY_USERS has no values of its own, so a lookup there finds nothing. Elsewhere the Alive test
// lets a caller tell a key deleted under its handle from a value that does not exist.
LONG ReadValue(const OpenKey& key, const std::u16string& name, DWORD* type, Bytes* data) {
  if ((key.access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
  if (key.key.users()) return ERROR_FILE_NOT_FOUND;
  Hive& hive = *key.key.hive;
  return hive.Run(false, [&] {
    if (!hive.Alive(key.key.id)) return ERROR_KEY_DELETED;
    return hive.GetValue(key.key.id, name, type, data) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  });
}

LONG WriteValue(const OpenKey& key, const std::u16string& name, DWORD type, const BYTE* data, size_t size) {
  if ((key.access & KEY_SET_VALUE) == 0 || key.key.users()) return ERROR_ACCESS_DENIED;
  // size is wider than a DWORD because RegSetKeyValueA widens its text after the caller gave the
  // length: 0x80000000 ASCII bytes become 0x100000000 bytes, which must be refused and not cut
  // short.
  if (name.size() > kMaxValueName || size > 0xFFFFFFFFu) return ERROR_INVALID_PARAMETER;
  Hive& hive = *key.key.hive;
  return hive.Run(true, [&] {
    if (!hive.Alive(key.key.id)) return ERROR_KEY_DELETED;
    hive.SetValue(key.key.id, name, type, data, size);
    return ERROR_SUCCESS;
  });
}

// Copies data out the way the query calls do: a size query without a buffer, 234 with the
// needed size when the buffer is too small.
LONG CopyOut(const Bytes& data, void* buffer, LPDWORD size) {
  // Without a size pointer nothing is copied and the call succeeds, which serves callers that only
  // want the type or want to know whether the value exists. On ERROR_MORE_DATA the buffer is left
  // untouched: with 4 bytes offered and 10 needed, size becomes 10.
  if (size == nullptr) return ERROR_SUCCESS;
  const auto needed = static_cast<DWORD>(data.size());
  if (buffer != nullptr) {
    if (*size < needed) {
      *size = needed;
      return ERROR_MORE_DATA;
    }
    if (needed) std::memcpy(buffer, data.data(), needed);
  }
  *size = needed;
  return ERROR_SUCCESS;
}

DWORD TypeFilterBit(DWORD type) {
  switch (type) {
    case REG_NONE: return RRF_RT_REG_NONE;
    case REG_SZ: return RRF_RT_REG_SZ;
    case REG_EXPAND_SZ: return RRF_RT_REG_EXPAND_SZ;
    case REG_BINARY: return RRF_RT_REG_BINARY;
    case REG_DWORD: return RRF_RT_REG_DWORD;
    case REG_MULTI_SZ: return RRF_RT_REG_MULTI_SZ;
    case REG_QWORD: return RRF_RT_REG_QWORD;
    // A type without a filter bit matches no specific filter. GetValueData tests for RRF_RT_ANY
    // separately, so such values can still be read with that.
    default: return 0;
  }
}

// String data handed out by RegGetValue always ends in a NUL unit (two for a multi-string).
void Terminate(DWORD type, Bytes* data) {
  if (!IsStringType(type)) return;
  // Data may be stored with any byte count, so an odd one is first filled up to a whole UTF-16
  // unit. A REG_SZ of 3 bytes, 41 00 42, becomes 41 00 42 00 and then gets a NUL unit, 6 bytes in
  // all. An empty REG_MULTI_SZ ends up with 4 zero bytes.
  if (data->size() % 2) data->push_back(0);
  const size_t nuls = type == REG_MULTI_SZ ? 2 : 1;
  auto endsInNul = [&](size_t units) {
    if (data->size() < units * 2) return false;
    for (size_t i = data->size() - units * 2; i < data->size(); ++i)
      if ((*data)[i] != 0) return false;
    return true;
  };
  while (!endsInNul(nuls)) data->insert(data->end(), {0, 0});
}

// Reads one value for both RegGetValue calls: it resolves the optional subkey, expands, filters by
// type and terminates, in that order. Expansion has to precede the filter because it turns the
// type into REG_SZ; a caller that accepts only REG_SZ therefore also gets expandable strings. On
// success the string data is wide and NUL-terminated.
LONG GetValueData(HKEY hkey, LPCWSTR subkey, const std::u16string& value, DWORD flags, DWORD* type, Bytes* data) {
  const DWORD filter = flags & RRF_RT_ANY;
  if (filter == 0) return ERROR_INVALID_PARAMETER;
  // Expanded data is REG_SZ, so this filter could never match.
  if (filter == RRF_RT_REG_EXPAND_SZ && (flags & RRF_NOEXPAND) == 0) return ERROR_INVALID_PARAMETER;
  if ((flags & RRF_SUBKEY_WOW6464KEY) && (flags & RRF_SUBKEY_WOW6432KEY)) return ERROR_INVALID_PARAMETER;
  OpenKey key;
  LONG status = ResolveHandle(hkey, &key);
  if (status != ERROR_SUCCESS) return status;
  if (subkey != nullptr && *subkey != u'\0') {
    Parts parts;
    status = SplitPath(subkey, &parts);
    if (status != ERROR_SUCCESS) return status;
    KeyRef target;
    status = Locate(key.key, parts, &target);
    if (status != ERROR_SUCCESS) return status;
    // From here the subkey stands in for the caller's handle, with just the right that ReadValue
    // asks for.
    key = OpenKey{target, KEY_QUERY_VALUE};
  }
  status = ReadValue(key, value, type, data);
  if (status != ERROR_SUCCESS) return status;
  if (*type == REG_EXPAND_SZ && (flags & RRF_NOEXPAND) == 0) {
    // The stored bytes need not be terminated or even in number. They are copied into whole units,
    // dropping an odd last byte, and the text is cut at its first NUL, so that nothing after it is
    // expanded.
    std::u16string text(data->size() / 2, u'\0');
    if (!text.empty()) std::memcpy(text.data(), data->data(), text.size() * 2);
    text.resize(std::char_traits<char16_t>::length(text.c_str()));
    std::u16string expanded = ExpandEnvironment(text);
    expanded.push_back(u'\0');
    const auto* bytes = reinterpret_cast<const BYTE*>(expanded.data());
    data->assign(bytes, bytes + expanded.size() * 2);
    *type = REG_SZ;
  }
  if (filter != RRF_RT_ANY && (filter & TypeFilterBit(*type)) == 0) return ERROR_UNSUPPORTED_TYPE;
  // RRF_RT_DWORD and RRF_RT_QWORD each accept REG_BINARY beside the number type, so the length is
  // checked as well: 3 bytes of REG_BINARY under RRF_RT_DWORD are a mismatch, 4 bytes pass.
  if (*type == REG_BINARY && ((filter == RRF_RT_DWORD && data->size() != 4) ||
                              (filter == RRF_RT_QWORD && data->size() != 8)))
    return ERROR_DATATYPE_MISMATCH;
  Terminate(*type, data);
  return ERROR_SUCCESS;
}

template <class Convert>
LSTATUS GetValueOut(HKEY hkey, LPCWSTR subkey, const std::u16string& value, DWORD flags, LPDWORD pdwType,
                    PVOID pvData, LPDWORD pcbData, Convert convert) {
  if (pvData != nullptr && pcbData == nullptr) return ERROR_INVALID_PARAMETER;
  // The capacity is saved now because CopyOut overwrites pcbData with the needed size. Zeroing on
  // failure must use the saved number: for a 4-byte buffer and a 10-byte value, pcbData reads 10
  // by then and clearing that many would run past the buffer.
  const DWORD offered = pcbData != nullptr ? *pcbData : 0;
  DWORD type = REG_NONE;
  Bytes data;
  LONG status = GetValueData(hkey, subkey, value, flags, &type, &data);
  if (status == ERROR_SUCCESS) {
    // Conversion comes before the copy, so the size reported and compared is that of the converted
    // data. The type is also stored when the buffer then proves too small.
    convert(type, &data);
    if (pdwType != nullptr) *pdwType = type;
    status = CopyOut(data, pvData, pcbData);
  }
  if (status != ERROR_SUCCESS && (flags & RRF_ZEROONFAILURE) && pvData != nullptr) std::memset(pvData, 0, offered);
  return status;
}

// Serves the plain delete and the tree delete. It settles which hive and key are meant, refuses
// the roots, and then finds and deletes the key in a single write transaction.
LONG DeleteKeyAt(HKEY hKey, LPCWSTR lpSubKey, bool tree) {
  OpenKey base;
  LONG status = ResolveHandle(hKey, &base);
  if (status != ERROR_SUCCESS) return status;
  Parts parts;
  status = SplitPath(Text(lpSubKey), &parts);
  if (status != ERROR_SUCCESS) return status;
  // RegDeleteTreeW without a subkey empties the key itself.
  const bool contentsOnly = tree && parts.empty();
  // Emptying a key also removes its own values, hence KEY_SET_VALUE in that case only.
  const REGSAM needed = DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | (contentsOnly ? KEY_SET_VALUE : 0);
  if (tree && (base.access & needed) != needed) return ERROR_ACCESS_DENIED;
  KeyRef from = base.key;
  if (from.users()) {
    // The hives themselves cannot be deleted.
    if (parts.size() <= 1) return ERROR_ACCESS_DENIED;
    status = EnterUserHive(&from, &parts, false);
    if (status != ERROR_SUCCESS) return status;
  }
  // A hive's root can be reached without being marked predefined, for example by opening a SID
  // below HKEY_USERS, so the id is compared too. Emptying a root with a tree delete is allowed.
  if (!contentsOnly && parts.empty() && (from.predefined || from.id == kHiveRoot)) return ERROR_ACCESS_DENIED;
  Hive& hive = *from.hive;
  // A fact's keys are taken before anything below them goes, as they were when every process took
  // them at the start.
  {
    int64_t id;
    size_t found;
    (void)WalkWithFacts(hive, from.id, parts, &id, &found);
  }
  return hive.Run(true, [&]() -> LONG {
    int64_t id;
    size_t found;
    // The walk before this served only the facts and its result is dropped; the id to delete must
    // come from this transaction, since the key may have changed in between.
    const LONG walked = Walk(hive, from.id, parts, &id, &found);
    if (walked != ERROR_SUCCESS) return walked;
    if (contentsOnly) {
      hive.DeleteContents(id);
      return ERROR_SUCCESS;
    }
    // Windows refuses a plain delete of a key with subkeys with "access denied".
    if (!tree && hive.HasChildren(id)) return ERROR_ACCESS_DENIED;
    hive.DeleteKey(id);
    return ERROR_SUCCESS;
  });
}

void PutFileTime(int64_t written, PFILETIME out) {
  if (out == nullptr) return;
  // Splits the 64-bit count of 100 ns units into its halves: 0x0000000500000007 gives low 7 and
  // high 5. Going through uint64_t keeps the shift free of sign extension.
  out->dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(written) & 0xFFFFFFFFu);
  out->dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(written) >> 32);
}

// Key classes are not stored, so callers get an empty class with length 0. A class buffer still
// needs its length pointer and room for the NUL.
LONG EmptyClass(LPWSTR lpClass, LPDWORD lpcchClass) {
  if (lpClass != nullptr) {
    if (lpcchClass == nullptr) return ERROR_INVALID_PARAMETER;
    if (*lpcchClass < 1) return ERROR_MORE_DATA;
    lpClass[0] = u'\0';
  }
  if (lpcchClass != nullptr) *lpcchClass = 0;
  return ERROR_SUCCESS;
}

// RegOpenKeyEx and RegCreateKeyEx: both hand out a new handle with the granted access.
LSTATUS KeyAt(HKEY hKey, const std::u16string& subKey, bool create, DWORD dwOptions, REGSAM samDesired,
              PHKEY phkResult, LPDWORD lpdwDisposition) {
  // The result handle is cleared before anything else can fail, so a failed call leaves null in
  // it. The steps after that are chained on status, so the first error is the one returned. Grant
  // comes after the key is found because it depends on the target's hive, and the handle is added
  // last so that no failure status leaves one behind.
  if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  if ((dwOptions & ~static_cast<DWORD>(REG_OPTION_VOLATILE)) != 0) return ERROR_INVALID_PARAMETER;
  OpenKey base;
  LONG status = ResolveHandle(hKey, &base);
  REGSAM access = 0;
  if (status == ERROR_SUCCESS) status = MapAccess(samDesired, &access);
  Parts parts;
  if (status == ERROR_SUCCESS) status = SplitPath(subKey, &parts);
  KeyRef target;
  DWORD disposition = REG_OPENED_EXISTING_KEY;
  if (status == ERROR_SUCCESS)
    status = create ? CreateKey(base, parts, dwOptions, &target, &disposition) : Locate(base.key, parts, &target);
  if (status == ERROR_SUCCESS) status = Grant(target, samDesired, &access);
  if (status != ERROR_SUCCESS) return status;
  *phkResult = AddHandle(OpenKey{target, access});
  if (lpdwDisposition != nullptr) *lpdwDisposition = disposition;
  return ERROR_SUCCESS;
}

}  // namespace
}  // namespace win32::registry

using namespace win32::registry;

LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
  // A null or empty subkey opens the base key again as a separate handle, which may have other
  // access rights.
  return Guard([&] { return KeyAt(hKey, Text(lpSubKey), false, 0, samDesired, phkResult, nullptr); });
}

LSTATUS WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
  return Guard([&] { return KeyAt(hKey, Text(lpSubKey), false, 0, samDesired, phkResult, nullptr); });
}

LSTATUS WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR, DWORD dwOptions, REGSAM samDesired,
                               const LPSECURITY_ATTRIBUTES, PHKEY phkResult, LPDWORD lpdwDisposition) {
  return Guard([&]() -> LSTATUS {
    if (lpSubKey == nullptr) return ERROR_INVALID_PARAMETER;
    return KeyAt(hKey, lpSubKey, true, dwOptions, samDesired, phkResult, lpdwDisposition);
  });
}

LSTATUS WINAPI RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, LPSTR, DWORD dwOptions, REGSAM samDesired,
                               const LPSECURITY_ATTRIBUTES, PHKEY phkResult, LPDWORD lpdwDisposition) {
  return Guard([&]() -> LSTATUS {
    if (lpSubKey == nullptr) return ERROR_INVALID_PARAMETER;
    return KeyAt(hKey, Text(lpSubKey), true, dwOptions, samDesired, phkResult, lpdwDisposition);
  });
}

LSTATUS WINAPI RegCloseKey(HKEY hKey) {
  return Guard([&]() -> LSTATUS {
    // Predefined keys are not entries made by AddHandle, so closing one succeeds and changes
    // nothing.
    return IsPredefined(hKey) ? ERROR_SUCCESS : RemoveHandle(hKey);
  });
}

LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                                LPDWORD lpcbData) {
  return Guard([&]() -> LSTATUS {
    if (lpReserved != nullptr || (lpData != nullptr && lpcbData == nullptr)) return ERROR_INVALID_PARAMETER;
    OpenKey key;
    LONG status = ResolveHandle(hKey, &key);
    if (status != ERROR_SUCCESS) return status;
    DWORD type = REG_NONE;
    Bytes data;
    // The data goes out exactly as stored: unlike RegGetValueW, no terminator is added and nothing
    // is expanded, so a caller has to expect strings without a NUL. The type is set even when the
    // buffer is too small.
    status = ReadValue(key, Text(lpValueName), &type, &data);
    if (status != ERROR_SUCCESS) return status;
    if (lpType != nullptr) *lpType = type;
    return CopyOut(data, lpData, lpcbData);
  });
}

LSTATUS WINAPI RegGetValueW(HKEY hkey, LPCWSTR lpSubKey, LPCWSTR lpValue, DWORD dwFlags, LPDWORD pdwType,
                            PVOID pvData, LPDWORD pcbData) {
  return Guard([&] {
    return GetValueOut(hkey, lpSubKey, Text(lpValue), dwFlags, pdwType, pvData, pcbData, [](DWORD, Bytes*) {});
  });
}

LSTATUS WINAPI RegGetValueA(HKEY hkey, LPCSTR lpSubKey, LPCSTR lpValue, DWORD dwFlags, LPDWORD pdwType, PVOID pvData,
                            LPDWORD pcbData) {
  return Guard([&] {
    const std::u16string subkey = Text(lpSubKey);
    // Narrow callers receive string data (terminators included) in their code page.
    auto narrow = [](DWORD type, Bytes* data) {
      if (!IsStringType(type)) return;
      // Terminate has already made the size even and added the NUL, so the halved count loses
      // nothing and the terminator is narrowed along with the text. A stored Hi of 6 bytes with
      // its NUL comes out as 3 bytes.
      const std::string text = Narrow(reinterpret_cast<const char16_t*>(data->data()), data->size() / 2);
      data->assign(text.begin(), text.end());
    };
    return GetValueOut(hkey, lpSubKey != nullptr ? subkey.c_str() : nullptr, Text(lpValue), dwFlags, pdwType,
                       pvData, pcbData, narrow);
  });
}

LSTATUS WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData,
                              DWORD cbData) {
  return Guard([&]() -> LSTATUS {
    if (lpData == nullptr && cbData != 0) return ERROR_INVALID_PARAMETER;
    OpenKey key;
    const LONG status = ResolveHandle(hKey, &key);
    if (status != ERROR_SUCCESS) return status;
    return WriteValue(key, Text(lpValueName), dwType, lpData, cbData);
  });
}

LSTATUS WINAPI RegSetKeyValueA(HKEY hKey, LPCSTR lpSubKey, LPCSTR lpValueName, DWORD dwType, LPCVOID lpData,
                               DWORD cbData) {
  return Guard([&]() -> LSTATUS {
    if (lpData == nullptr && cbData != 0) return ERROR_INVALID_PARAMETER;
    OpenKey key;
    LONG status = ResolveHandle(hKey, &key);
    if (status != ERROR_SUCCESS) return status;
    if (lpSubKey != nullptr && *lpSubKey != '\0') {
      Parts parts;
      status = SplitPath(Text(lpSubKey), &parts);
      if (status != ERROR_SUCCESS) return status;
      KeyRef target;
      DWORD disposition;
      status = CreateKey(key, parts, REG_OPTION_NON_VOLATILE, &target, &disposition);
      if (status != ERROR_SUCCESS) return status;
      // The key was just opened or created through the base handle, and it gets only the right
      // that WriteValue checks.
      key = OpenKey{target, KEY_SET_VALUE};
    }
    const auto* bytes = static_cast<const BYTE*>(lpData);
    if (IsStringType(dwType)) {
      // The whole cbData is widened, including any terminator the caller counted, so the hive
      // holds string data as UTF-16 whichever call wrote it. Other types go in byte for byte.
      const std::u16string wide = Widen(static_cast<const char*>(lpData), cbData);
      return WriteValue(key, Text(lpValueName), dwType, reinterpret_cast<const BYTE*>(wide.data()),
                        wide.size() * sizeof(char16_t));
    }
    return WriteValue(key, Text(lpValueName), dwType, bytes, cbData);
  });
}

LSTATUS WINAPI RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
  return Guard([&]() -> LSTATUS {
    OpenKey key;
    const LONG status = ResolveHandle(hKey, &key);
    if (status != ERROR_SUCCESS) return status;
    if ((key.access & KEY_SET_VALUE) == 0 || key.key.users()) return ERROR_ACCESS_DENIED;
    Hive& hive = *key.key.hive;
    const std::u16string name = Text(lpValueName);
    // The key check and the deletion share one transaction, so the status tells a deleted key from
    // a missing value even while other processes write.
    return hive.Run(true, [&] {
      if (!hive.Alive(key.key.id)) return ERROR_KEY_DELETED;
      return hive.DeleteValue(key.key.id, name) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    });
  });
}

LSTATUS WINAPI RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM samDesired, DWORD) {
  return Guard([&]() -> LSTATUS {
    if (lpSubKey == nullptr || (samDesired & KEY_WOW64_RES) == KEY_WOW64_RES) return ERROR_INVALID_PARAMETER;
    return DeleteKeyAt(hKey, lpSubKey, false);
  });
}

LSTATUS WINAPI RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) {
  return Guard([&] { return DeleteKeyAt(hKey, lpSubKey, true); });
}

LSTATUS WINAPI RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved,
                                LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                                LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                                LPDWORD lpcbSecurityDescriptor, PFILETIME lpftLastWriteTime) {
  return Guard([&]() -> LSTATUS {
    if (lpReserved != nullptr) return ERROR_INVALID_PARAMETER;
    OpenKey key;
    LONG status = ResolveHandle(hKey, &key);
    if (status != ERROR_SUCCESS) return status;
    if ((key.access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
    KeyInfo info;
    if (key.key.users()) {
      // HKEY_USERS is not stored in a hive: its subkeys are the SIDs that UserSids lists, and the
      // current time stands in for a last write time.
      for (const auto& sid : UserSids()) {
        ++info.subkeys;
        if (sid.size() > info.maxSubkeyLen) info.maxSubkeyLen = static_cast<DWORD>(sid.size());
      }
      info.written = FileTimeNow();
    } else {
      Hive& hive = *key.key.hive;
      status = hive.Run(false, [&] {
        if (!hive.Alive(key.key.id)) return ERROR_KEY_DELETED;
        info = hive.Info(key.key.id);
        return ERROR_SUCCESS;
      });
      if (status != ERROR_SUCCESS) return status;
    }
    status = EmptyClass(lpClass, lpcchClass);
    if (status != ERROR_SUCCESS) return status;
    if (lpcSubKeys) *lpcSubKeys = info.subkeys;
    if (lpcbMaxSubKeyLen) *lpcbMaxSubKeyLen = info.maxSubkeyLen;
    if (lpcbMaxClassLen) *lpcbMaxClassLen = 0;
    if (lpcValues) *lpcValues = info.values;
    if (lpcbMaxValueNameLen) *lpcbMaxValueNameLen = info.maxValueNameLen;
    if (lpcbMaxValueLen) *lpcbMaxValueLen = info.maxValueLen;
    if (lpcbSecurityDescriptor) *lpcbSecurityDescriptor = 0;
    PutFileTime(info.written, lpftLastWriteTime);
    return ERROR_SUCCESS;
  });
}

LSTATUS WINAPI RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                             LPWSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
  return Guard([&]() -> LSTATUS {
    if (lpName == nullptr || lpcchName == nullptr || lpReserved != nullptr) return ERROR_INVALID_PARAMETER;
    OpenKey key;
    LONG status = ResolveHandle(hKey, &key);
    if (status != ERROR_SUCCESS) return status;
    if ((key.access & KEY_ENUMERATE_SUB_KEYS) == 0) return ERROR_ACCESS_DENIED;
    std::u16string name;
    int64_t written = 0;
    if (key.key.users()) {
      const auto sids = UserSids();
      if (dwIndex >= sids.size()) return ERROR_NO_MORE_ITEMS;
      name = sids[dwIndex];
      written = FileTimeNow();
    } else {
      Hive& hive = *key.key.hive;
      status = hive.Run(false, [&] {
        if (!hive.Alive(key.key.id)) return ERROR_KEY_DELETED;
        return hive.EnumKey(key.key.id, dwIndex, &name, &written) ? ERROR_SUCCESS : ERROR_NO_MORE_ITEMS;
      });
      if (status != ERROR_SUCCESS) return status;
    }
    // The capacity includes the NUL but the length handed back does not: an 8-unit name needs a
    // capacity of 9 and returns 8. When the name does not fit, lpcchName keeps the caller's
    // number.
    if (name.size() + 1 > *lpcchName) return ERROR_MORE_DATA;
    // The class buffer is checked before the name is copied, so a failure there leaves the name
    // buffer and its length untouched.
    status = EmptyClass(lpClass, lpcchClass);
    if (status != ERROR_SUCCESS) return status;
    std::memcpy(lpName, name.c_str(), (name.size() + 1) * sizeof(char16_t));
    *lpcchName = static_cast<DWORD>(name.size());
    PutFileTime(written, lpftLastWriteTime);
    return ERROR_SUCCESS;
  });
}

LSTATUS WINAPI RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
                             LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  return Guard([&]() -> LSTATUS {
    if (lpValueName == nullptr || lpcchValueName == nullptr || lpReserved != nullptr ||
        (lpData != nullptr && lpcbData == nullptr))
      return ERROR_INVALID_PARAMETER;
    OpenKey key;
    LONG status = ResolveHandle(hKey, &key);
    if (status != ERROR_SUCCESS) return status;
    if ((key.access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
    if (key.key.users()) return ERROR_NO_MORE_ITEMS;
    // Receives the value straight from the hive's kept listing, so large data is copied once, into
    // the caller's buffer. Name and type are written before the data size is checked; after
    // ERROR_MORE_DATA from CopyOut the name length already holds the result, and a caller that
    // tries again must set the capacity anew.
    struct Out final : Hive::ValueSink {
      LPWSTR name;
      LPDWORD nameLength;
      LPDWORD type;
      LPBYTE data;
      LPDWORD size;
      Out(LPWSTR n, LPDWORD nl, LPDWORD t, LPBYTE d, LPDWORD s) : name(n), nameLength(nl), type(t), data(d), size(s) {}
      LONG operator()(const std::u16string& value, DWORD valueType, const Bytes& bytes) override {
        if (value.size() + 1 > *nameLength) return ERROR_MORE_DATA;
        std::memcpy(name, value.c_str(), (value.size() + 1) * sizeof(char16_t));
        *nameLength = static_cast<DWORD>(value.size());
        if (type != nullptr) *type = valueType;
        return CopyOut(bytes, data, size);
      }
    } out(lpValueName, lpcchValueName, lpType, lpData, lpcbData);
    Hive& hive = *key.key.hive;
    // Past index 0 the listing kept by an earlier read can usually answer without a transaction,
    // which makes walking a key's values cheap. It declines when this process has written since,
    // when the listing is for another key, or when it does not cover the index; the transaction
    // below then reads the hive.
    if (hive.EnumValueKept(key.key.id, dwIndex, out, &status)) return status;
    return hive.Run(false, [&]() -> LONG {
      if (!hive.Alive(key.key.id)) return ERROR_KEY_DELETED;
      return hive.EnumValue(key.key.id, dwIndex, out);
    });
  });
}
