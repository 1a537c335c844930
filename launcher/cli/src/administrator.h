// Whether the caller's token is a member of BUILTIN\Administrators.
#pragma once

namespace mvkcli::detail {

// Fails closed: false when the SID cannot be built or the membership cannot be checked.
bool IsAdministrator();

}  // namespace mvkcli::detail
