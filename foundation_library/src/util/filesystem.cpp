/*
 * Wraps the hostkit file operations for callers that use std::filesystem paths or strings.
 * ToHostkit converts paths and permission values on the way in. Operations that change the disk
 * run inside Guarded, which turns a std::exception into a failed Result with the path in its
 * message; FindFile does the same by hand because it returns a value. Collapse, Normalize and the
 * predicates catch nothing, so an exception from hostkit reaches their caller.
 */
#include <fmt/format.h>
#include <mvk/filesystem/operations.h>
#include <mvk/filesystem/path.h>
#include <mvk/filesystem/permissions.h>
#include <mvkfl/filesystem/filesystem.h>
#include <mvkfl/log/log.h>

#include <exception>
#include <system_error>

namespace mvkfl::filesystem {

namespace {

namespace hk = mvk::filesystem;

hk::path ToHostkit(const std::filesystem::path& p) { return hk::path(p); }

// A path as the messages show it: forward slashes. Never throws, so the message can always be built.
std::string Shown(const std::filesystem::path& p) {
  try {
    std::error_code ec;
    return hk::Normalize(ToHostkit(p), ec).generic_string();
  } catch (const std::exception&) {
    // Falls back to the path as given, with only the separators changed.
    return p.generic_string();
  }
}

hk::ExtendedPermissions ToHostkit(ExtendedPermissions ext) {
  // Without a default label the compiler can warn when an enumerator is added but not handled. A
  // number outside the enum, say 7, leaves the switch, is logged as 7 and treated as None.
  switch (ext) {
    case ExtendedPermissions::None:
      return hk::ExtendedPermissions::None;
    case ExtendedPermissions::Protected:
      return hk::ExtendedPermissions::Protected;
  }
  log::Write(log::Severity::Error,
             fmt::format("Unknown ExtendedPermissions value ({}), defaulting to None", static_cast<uint32_t>(ext)));
  return hk::ExtendedPermissions::None;
}

// Runs a hostkit call; its exception becomes the failure text that `message` builds from what().
template <typename Call, typename Message>
Result<void> Guarded(Call call, Message message) {
  try {
    call();
    return Result<void>::Success();
  } catch (const std::exception& e) {
    // The message is built inside the handler because the text from what() belongs to the
    // exception and ends with it.
    return Result<void>::Failure(message(e.what()));
  }
}

}  // namespace

Result<void> CreatePath(const std::filesystem::path& p, std::filesystem::perms perms, ExtendedPermissions ext) {
  // The conversions sit inside the callable so that an exception they throw becomes a failure too.
  // Both lambdas can capture by reference, since Guarded calls them before it returns.
  return Guarded([&] { hk::CreatePath(ToHostkit(p), perms, ToHostkit(ext)); },
                 [&](const char* what) { return fmt::format("Could not create directory '{}': {}", Shown(p), what); });
}

Result<void> CreatePath(const std::string& p, std::filesystem::perms perms, ExtendedPermissions ext) {
  return CreatePath(std::filesystem::path(p), perms, ext);
}

Result<void> Delete(const std::filesystem::path& p) {
  return Guarded([&] { hk::DeleteAll(ToHostkit(p)); },
                 [&](const char* what) { return fmt::format("Could not delete path '{}': {}", Shown(p), what); });
}

Result<void> Delete(const std::string& p) { return Delete(std::filesystem::path(p)); }

Result<void> Move(const std::filesystem::path& from, const std::filesystem::path& to) {
  return Guarded(
      [&] { hk::Move(ToHostkit(from), ToHostkit(to)); },
      [&](const char* what) { return fmt::format("Could not move '{}' to '{}': {}", Shown(from), Shown(to), what); });
}

Result<void> Move(const std::string& from, const std::string& to) {
  return Move(std::filesystem::path(from), std::filesystem::path(to));
}

Result<void> Permissions(const std::filesystem::path& p, std::filesystem::perms perms, ExtendedPermissions ext) {
  return Guarded([&] { hk::Permissions(ToHostkit(p), perms, ToHostkit(ext)); },
                 [&](const char* what) {
                   return fmt::format("Failed to change permissions of path: '{}' error: '{}'", Shown(p), what);
                 });
}

Result<void> Permissions(const std::string& p, std::filesystem::perms perms, ExtendedPermissions ext) {
  return Permissions(std::filesystem::path(p), perms, ext);
}

Result<void> TakeOwnership(const std::filesystem::path& p) {
  return Guarded([&] { hk::TakeOwnership(ToHostkit(p)); },
                 [&](const char* what) {
                   return fmt::format("Failed to take ownership of path: '{}' error: '{}'", Shown(p), what);
                 });
}

Result<std::filesystem::path> FindFile(const std::filesystem::path& dir, const std::filesystem::path& name) {
  try {
    const auto found = hk::FindFile(ToHostkit(dir), ToHostkit(name));
    // Not found is an empty optional rather than an exception, so this message carries no reason;
    // the handler below adds one.
    if (!found)
      return Result<std::filesystem::path>::Failure(
          fmt::format("Could not find '{}' in '{}'.", Shown(name), Shown(dir)));
    return Result<std::filesystem::path>(std::filesystem::path(found->string()));
  } catch (const std::exception& e) {
    return Result<std::filesystem::path>::Failure(
        fmt::format("Could not find '{}' in '{}': {}", Shown(name), Shown(dir), e.what()));
  }
}

Result<std::string> FindFile(const std::string& dir, const std::string& name) {
  auto found = FindFile(std::filesystem::path(dir), std::filesystem::path(name));
  // The reason is passed on unchanged, since it already names the file and the directory.
  if (!found.HasValue()) return Result<std::string>::Failure(found.Reason());
  return Result<std::string>(found.Get().string());
}

// Uses string(), so separators stay as hostkit holds them, while Normalize asks for
// generic_string() and its forward slashes.
std::string Collapse(const std::filesystem::path& p) { return hk::Collapse(ToHostkit(p)).string(); }
std::string Collapse(const std::string& p) { return Collapse(std::filesystem::path(p)); }

std::string Normalize(const std::filesystem::path& p) { return hk::Normalize(ToHostkit(p)).generic_string(); }
std::string Normalize(const std::string& p) { return Normalize(std::filesystem::path(p)); }

// Defines a predicate and its string overload under the name of the hostkit function it calls, so
// Name has to exist in hk and accept a path. The string overload builds a std::filesystem::path
// explicitly, which selects the first overload instead of calling itself.
#define MVKFL_PREDICATE(Name)                                                  \
  bool Name(const std::filesystem::path& p) { return hk::Name(ToHostkit(p)); } \
  bool Name(const std::string& p) { return Name(std::filesystem::path(p)); }

MVKFL_PREDICATE(Exists)
MVKFL_PREDICATE(IsBlockDevice)
MVKFL_PREDICATE(IsCharDevice)
MVKFL_PREDICATE(IsDirectory)
MVKFL_PREDICATE(IsEmpty)
MVKFL_PREDICATE(IsIpcFile)
MVKFL_PREDICATE(IsRegularFile)
MVKFL_PREDICATE(IsSymlink)

#undef MVKFL_PREDICATE

}  // namespace mvkfl::filesystem
