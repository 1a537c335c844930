// What a source of ours answers ZIP_SOURCE_SUPPORTS with. libzip's own maker of this bitmap is
// variadic and so is not among the functions foundation forwards to the library it loads.
#pragma once

#include <zip.h>

#include <initializer_list>

namespace mvkfl::util::zip::detail {

constexpr zip_int64_t SourceCommands(std::initializer_list<zip_source_cmd_t> commands) {
  zip_int64_t bitmap = 0;
  for (const zip_source_cmd_t command : commands) bitmap |= ZIP_SOURCE_MAKE_COMMAND_BITMASK(command);
  return bitmap;
}

}  // namespace mvkfl::util::zip::detail
