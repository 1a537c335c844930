/*
 * Answers account lookups for SIDs through the LSA calls. A caller opens a policy, passes its
 * handle to LsaLookupSids2, frees the two returned blocks with LsaFreeMemory and closes the
 * policy. A policy holds no data: its address in a locked set is what makes the handle valid. A
 * lookup first gathers names and domains in vectors, then measures them, then copies them into two
 * LocalAlloc blocks whose pointers lead into the block itself, so one free releases a whole
 * result.
 */
#include <win32/errors.h>
#include <win32/ntsecapi.h>

#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "accounts.h"
#include "security.h"
#include "wide_text.h"

namespace {

struct Policy {};

std::mutex g_policiesLock;
std::unordered_set<const Policy*> g_policies;

// Looks the address up without dereferencing it, so a stale or made-up handle gives false instead
// of a read from freed memory.
bool IsPolicy(LSA_HANDLE handle) {
  std::lock_guard<std::mutex> guard(g_policiesLock);
  return g_policies.count(static_cast<const Policy*>(handle)) != 0;
}

// Rounds up to a multiple of 8, which keeps structs and texts in a block aligned for pointers: 13
// becomes 20 & ~7 = 16, and 16 stays 16.
constexpr size_t Align(size_t n) { return (n + 7) & ~static_cast<size_t>(7); }

// Builds one LocalAlloc block with the fixed part first and the texts after it.
class Block {
 public:
  explicit Block(size_t fixed) : fixed_(Align(fixed)) {}
  // Only counts the space and returns its offset, so everything must be reserved before Allocate.
  // With a fixed part of 20 bytes, rounded to 24, Reserve(10) returns 24 and a following
  // Reserve(4) returns 24 + 16 = 40.
  size_t Reserve(size_t bytes) {
    const size_t at = fixed_ + tail_;
    tail_ += Align(bytes);
    return at;
  }
  unsigned char* Allocate() {
    return static_cast<unsigned char*>(LocalAlloc(LMEM_ZEROINIT, fixed_ + tail_));
  }

 private:
  size_t fixed_;
  size_t tail_ = 0;
};

// Copies the terminator too, so the space at the offset must hold size() + 1 units. Length leaves
// the terminator out and MaximumLength counts it, both in bytes: "abc" gives 6 and 8.
void SetText(LSA_UNICODE_STRING* target, unsigned char* base, size_t offset, const std::u16string& text) {
  auto* buffer = reinterpret_cast<PWSTR>(base + offset);
  std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
  target->Buffer = buffer;
  target->Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
  target->MaximumLength = static_cast<USHORT>((text.size() + 1) * sizeof(WCHAR));
}

}  // namespace

NTSTATUS WINAPI LsaOpenPolicy(PLSA_UNICODE_STRING SystemName, PLSA_OBJECT_ATTRIBUTES ObjectAttributes, ACCESS_MASK,
                              PLSA_HANDLE PolicyHandle) {
  if (ObjectAttributes == nullptr || PolicyHandle == nullptr) return STATUS_INVALID_PARAMETER;
  if (SystemName != nullptr && SystemName->Length != 0) return STATUS_ACCESS_DENIED;  // remote systems
  auto* policy = new Policy;
  {
    std::lock_guard<std::mutex> guard(g_policiesLock);
    g_policies.insert(policy);
  }
  *PolicyHandle = policy;
  return STATUS_SUCCESS;
}

NTSTATUS WINAPI LsaLookupSids2(LSA_HANDLE PolicyHandle, ULONG, ULONG Count, PSID* Sids,
                               PLSA_REFERENCED_DOMAIN_LIST* ReferencedDomains, PLSA_TRANSLATED_NAME* Names) {
  if (!IsPolicy(PolicyHandle)) return STATUS_INVALID_HANDLE;
  if (Count == 0 || Sids == nullptr || ReferencedDomains == nullptr || Names == nullptr)
    return STATUS_INVALID_PARAMETER;
  *ReferencedDomains = nullptr;
  *Names = nullptr;
  struct Found {
    bool named = false;
    std::u16string name;
    int use = SidTypeUnknown;
    LONG domainIndex = -1;
  };
  std::vector<Found> found(Count);
  std::vector<std::string> domainNames;
  for (ULONG i = 0; i < Count; ++i) {
    // One invalid SID fails the whole call, while both outputs are still null and no block is
    // allocated.
    if (!win32::detail::ValidSid(Sids[i])) return STATUS_INVALID_SID;
    const std::string text = win32::detail::SidString(Sids[i]);
    win32::detail::AccountName account;
    // A SID without an account is no error here: its entry keeps SidTypeUnknown and domain index
    // -1.
    if (!win32::detail::AccountOfSid(text, &account)) continue;
    found[i].named = true;
    found[i].name = win32::detail::WideText(account.name);
    found[i].use = account.use;
    // Each domain is listed once and shared by index: accounts from domains A, B, A get the
    // indexes 0, 1, 0.
    size_t d = 0;
    while (d < domainNames.size() && domainNames[d] != account.domain) ++d;
    if (d == domainNames.size()) domainNames.push_back(account.domain);
    found[i].domainIndex = static_cast<LONG>(d);
  }

  Block names(Count * sizeof(LSA_TRANSLATED_NAME));
  std::vector<size_t> nameAt(Count);
  for (ULONG i = 0; i < Count; ++i) nameAt[i] = names.Reserve((found[i].name.size() + 1) * sizeof(WCHAR));
  Block domains(sizeof(LSA_REFERENCED_DOMAIN_LIST));
  const size_t arrayAt = domains.Reserve(domainNames.size() * sizeof(LSA_TRUST_INFORMATION));
  std::vector<std::u16string> wideDomains;
  std::vector<size_t> domainAt;
  for (const std::string& d : domainNames) {
    wideDomains.push_back(win32::detail::WideText(d));
    domainAt.push_back(domains.Reserve((wideDomains.back().size() + 1) * sizeof(WCHAR)));
  }
  unsigned char* nameBlock = names.Allocate();
  unsigned char* domainBlock = domains.Allocate();
  if (nameBlock == nullptr || domainBlock == nullptr) {
    LocalFree(nameBlock);
    LocalFree(domainBlock);
    return STATUS_NO_MEMORY;
  }
  auto* translated = reinterpret_cast<LSA_TRANSLATED_NAME*>(nameBlock);
  size_t mapped = 0;
  for (ULONG i = 0; i < Count; ++i) {
    translated[i].Use = static_cast<SID_NAME_USE>(found[i].use);
    translated[i].DomainIndex = found[i].domainIndex;
    SetText(&translated[i].Name, nameBlock, nameAt[i], found[i].name);
    if (!found[i].named) translated[i].Name.Length = 0;
    mapped += found[i].named ? 1 : 0;
  }
  auto* list = reinterpret_cast<LSA_REFERENCED_DOMAIN_LIST*>(domainBlock);
  list->Entries = static_cast<ULONG>(domainNames.size());
  list->Domains = domainNames.empty() ? nullptr : reinterpret_cast<LSA_TRUST_INFORMATION*>(domainBlock + arrayAt);
  for (size_t d = 0; d < domainNames.size(); ++d) SetText(&list->Domains[d].Name, domainBlock, domainAt[d], wideDomains[d]);
  *Names = translated;
  *ReferencedDomains = list;
  // Both blocks have been handed over by now, even when no SID had a name, so the caller frees
  // them for STATUS_NONE_MAPPED and STATUS_SOME_NOT_MAPPED as well.
  if (mapped == Count) return STATUS_SUCCESS;
  return mapped == 0 ? STATUS_NONE_MAPPED : STATUS_SOME_NOT_MAPPED;
}

NTSTATUS WINAPI LsaFreeMemory(PVOID Buffer) {
  LocalFree(Buffer);
  return STATUS_SUCCESS;
}

NTSTATUS WINAPI LsaClose(LSA_HANDLE ObjectHandle) {
  auto* policy = static_cast<Policy*>(ObjectHandle);
  {
    std::lock_guard<std::mutex> guard(g_policiesLock);
    // The erase decides who deletes: of two threads closing the same handle, one gets 1 and goes
    // on, the other gets 0 and reports an invalid handle.
    if (g_policies.erase(policy) == 0) return STATUS_INVALID_HANDLE;
  }
  delete policy;
  return STATUS_SUCCESS;
}

ULONG WINAPI LsaNtStatusToWinError(NTSTATUS Status) {
  switch (Status) {
    case STATUS_SUCCESS: return ERROR_SUCCESS;
    case STATUS_SOME_NOT_MAPPED: return ERROR_SOME_NOT_MAPPED;
    case STATUS_INVALID_HANDLE: return ERROR_INVALID_HANDLE;
    case STATUS_INVALID_PARAMETER: return ERROR_INVALID_PARAMETER;
    case STATUS_NO_MEMORY: return ERROR_NOT_ENOUGH_MEMORY;
    case STATUS_ACCESS_DENIED: return ERROR_ACCESS_DENIED;
    case STATUS_NONE_MAPPED: return ERROR_NONE_MAPPED;
    case STATUS_INVALID_SID: return ERROR_INVALID_SID;
    default: return ERROR_MR_MID_NOT_FOUND;
  }
}
