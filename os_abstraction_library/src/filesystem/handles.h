// Owning wrappers for the platform resources hostkit's file-system code holds.
#pragma once

#include <win32/windows.h>

#include <utility>

namespace mvk::filesystem::detail {

// Move-only owner of one handle or pointer. Traits supplies the type, the empty value, the
// validity test and the release call. value_ is either owned or invalid, so the destructor
// releases it at most once.
template <typename Traits>
class UniqueResource {
 public:
  using value_type = typename Traits::type;

  UniqueResource() noexcept : value_(Traits::Invalid()) {}
  explicit UniqueResource(value_type v) noexcept : value_(v) {}
  UniqueResource(const UniqueResource&) = delete;
  UniqueResource& operator=(const UniqueResource&) = delete;
  UniqueResource(UniqueResource&& other) noexcept : value_(other.release()) {}
  UniqueResource& operator=(UniqueResource&& other) noexcept {
    // release() empties the source before this object drops its old value, so the resource has a
    // single owner throughout.
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueResource() { reset(); }

  value_type get() const noexcept { return value_; }
  bool valid() const noexcept { return Traits::IsValid(value_); }
  explicit operator bool() const noexcept { return valid(); }
  value_type release() noexcept { return std::exchange(value_, Traits::Invalid()); }
  // Releases the old value, then adopts v. Passing the value already held would release it and
  // then store the dead handle.
  void reset(value_type v = Traits::Invalid()) noexcept {
    if (Traits::IsValid(value_)) Traits::Release(value_);
    value_ = v;
  }
  // For out-parameters: releases what is held and hands out the slot.
  value_type* put() noexcept {
    // The platform call overwrites the slot, so a value still held there would leak.
    reset();
    return &value_;
  }

 private:
  value_type value_;
};

struct KernelHandleTraits {
  using type = HANDLE;
  static HANDLE Invalid() noexcept { return INVALID_HANDLE_VALUE; }
  // Null counts as empty too: CreateFileW reports failure with INVALID_HANDLE_VALUE, CreateEventW
  // with null.
  static bool IsValid(HANDLE h) noexcept { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void Release(HANDLE h) noexcept { CloseHandle(h); }
};

struct FindHandleTraits {
  using type = HANDLE;
  static HANDLE Invalid() noexcept { return INVALID_HANDLE_VALUE; }
  static bool IsValid(HANDLE h) noexcept { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  // Search handles must be closed with FindClose, not CloseHandle, hence separate traits.
  static void Release(HANDLE h) noexcept { FindClose(h); }
};

template <typename T>
struct LocalMemoryTraits {
  using type = T;
  static T Invalid() noexcept { return nullptr; }
  static bool IsValid(T p) noexcept { return p != nullptr; }
  // For memory the system allocates for the caller, such as the text from ConvertSidToStringSidW.
  static void Release(T p) noexcept { LocalFree(reinterpret_cast<HLOCAL>(p)); }
};

struct AllocatedSidTraits {
  using type = PSID;
  static PSID Invalid() noexcept { return nullptr; }
  static bool IsValid(PSID p) noexcept { return p != nullptr; }
  static void Release(PSID p) noexcept { FreeSid(p); }
};

using UniqueHandle = UniqueResource<KernelHandleTraits>;
using UniqueFindHandle = UniqueResource<FindHandleTraits>;
template <typename T>
using UniqueLocal = UniqueResource<LocalMemoryTraits<T>>;
using UniqueAllocatedSid = UniqueResource<AllocatedSidTraits>;

}  // namespace mvk::filesystem::detail
