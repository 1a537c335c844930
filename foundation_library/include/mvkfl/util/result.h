// A value or the reason it could not be produced.
#pragma once

#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace mvkfl {

// Holds either a value or a failure reason in one union, with hasValue telling which member is
// alive. Constructors build that member by placement new and Destroy ends it, so flag and member
// must change together. Get throws on a failure and also after the value has been moved out, so
// HasValue alone does not prove that Get will succeed. The void form keeps just a flag and a
// reason.
template <typename T>
class Result {
 public:
  Result(const T& value) : hasValue(true) { ::new (&storage.value) T(value); }
  Result(T&& value) : hasValue(true) { ::new (&storage.value) T(std::move(value)); }
  template <typename... Args, typename = std::enable_if_t<std::is_constructible_v<T, Args...>>>
  explicit Result(std::in_place_t, Args&&... args) : hasValue(true) {
    ::new (&storage.value) T(std::forward<Args>(args)...);
  }

  static Result Failure(std::string reason) { return Result(FailureTag{}, std::move(reason)); }

  Result(const Result& other) : hasValue(other.hasValue), moved(other.moved) {
    if (hasValue)
      ::new (&storage.value) T(other.storage.value);
    else
      ::new (&storage.reason) std::string(other.storage.reason);
  }

  // A moved-from result keeps hasValue but is marked moved; a failing one keeps an empty reason.
  Result(Result&& other) noexcept(std::is_nothrow_move_constructible_v<T>)
      : hasValue(other.hasValue), moved(other.moved) {
    if (hasValue) {
      ::new (&storage.value) T(std::move(other.storage.value));
      other.moved = true;
    } else {
      ::new (&storage.reason) std::string(std::move(other.storage.reason));
    }
  }

  Result& operator=(const Result& other) {
    if (this != &other) {
      // The copy is made before the old content is destroyed, so a copy that throws leaves this
      // result unchanged.
      Result copy(other);
      Destroy();
      ConstructFrom(std::move(copy));
    }
    return *this;
  }

  Result& operator=(Result&& other) noexcept(std::is_nothrow_move_constructible_v<T>) {
    // Self-assignment must do nothing, since Destroy would end the very member that ConstructFrom
    // reads.
    if (this != &other) {
      Destroy();
      ConstructFrom(std::move(other));
    }
    return *this;
  }

  ~Result() { Destroy(); }

  bool HasValue() const noexcept { return hasValue; }

  T& Get() {
    Check();
    return storage.value;
  }
  const T& Get() const {
    Check();
    return storage.value;
  }

  std::string Reason() const { return hasValue ? std::string() : storage.reason; }

 private:
  // Without the tag, a Result<std::string> could not tell a reason from a value, as both arrive as
  // a string.
  struct FailureTag {};
  Result(FailureTag, std::string reason) : hasValue(false) { ::new (&storage.reason) std::string(std::move(reason)); }

  void Check() const {
    if (moved) throw std::runtime_error("Result<>.Get() was called on a result that has moved it's value.");
    if (!hasValue)
      throw std::runtime_error("Result<>.Get() was called on a failing result with reason: " + storage.reason);
  }

  // Leaves the flags as they were, so either ConstructFrom or the end of the object must follow.
  void Destroy() noexcept {
    if (hasValue)
      storage.value.~T();
    else
      storage.reason.~basic_string();
  }

  void ConstructFrom(Result&& other) {
    hasValue = other.hasValue;
    // Taken from the source, so a moved-from result can be read again once a fresh value is
    // assigned to it.
    moved = other.moved;
    if (hasValue) {
      ::new (&storage.value) T(std::move(other.storage.value));
      other.moved = true;
    } else {
      ::new (&storage.reason) std::string(std::move(other.storage.reason));
    }
  }

  union Storage {
    Storage() {}
    ~Storage() {}
    T value;
    std::string reason;
  } storage;
  bool hasValue;
  bool moved = false;
};

template <>
class Result<void> {
 public:
  Result() = default;
  static Result Success() { return Result(); }
  static Result Failure(std::string reason) {
    Result r;
    r.success = false;
    r.reason = std::move(reason);
    return r;
  }

  // Only the flag decides: a failure with an empty reason is still a failure.
  bool HasValue() const noexcept { return success; }
  std::string Reason() const { return reason; }

 private:
  bool success = true;
  std::string reason;
};

}  // namespace mvkfl
