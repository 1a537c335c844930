// Whether the endpoint a command spoke to can only have been set up by the system account.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace mvkcli::cmd::detail {

// The uninstall reply is a command line that an administrator's console runs, so it is only
// trusted when nobody but root could have bound the endpoint (or written its port file): the
// endpoint file and its directory must belong to root and must not be writable by group or others.
// Returns why the endpoint is not trusted, or nothing when it is.
std::optional<std::string> CheckAgentEndpoint(const std::filesystem::path& endpointFile);

}  // namespace mvkcli::cmd::detail
