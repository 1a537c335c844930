// The stand-in's handle table: every HANDLE it gives out names one owned object here.
// Values are never reused, so a closed handle stays invalid (ERROR_INVALID_HANDLE) for good.
#pragma once

#include <win32/base.h>

#include <memory>

namespace win32 {

// An object behind a handle; it releases its resource in its destructor, which runs when the
// handle is closed and no call is still using the object.
class MVK_PLATFORM_API HandleObject {
 public:
  HandleObject() = default;
  HandleObject(const HandleObject&) = delete;
  HandleObject& operator=(const HandleObject&) = delete;
  virtual ~HandleObject();
  // False for handles that close through their own call only (FindClose).
  virtual bool closes_with_close_handle() const noexcept { return true; }
};

// A new handle value for the object.
MVK_PLATFORM_API HANDLE insert_handle(std::shared_ptr<HandleObject> object);

// The object of a handle, or null (the caller sets ERROR_INVALID_HANDLE).
MVK_PLATFORM_API std::shared_ptr<HandleObject> find_handle(HANDLE handle) noexcept;

// Removes the handle when it names an object that accept() takes; returns that object or null.
MVK_PLATFORM_API std::shared_ptr<HandleObject> remove_handle(HANDLE handle,
                                                             bool (*accept)(const HandleObject&)) noexcept;

template <typename T>
std::shared_ptr<T> find_handle_as(HANDLE handle) noexcept {
  return std::dynamic_pointer_cast<T>(find_handle(handle));
}

}  // namespace win32
