// For test programs only: put foundation's process-wide state back to what a fresh process finds,
// so that the tests of one program do not depend on each other's order. Production code never
// calls these. None may run while another thread uses the state it resets.
#pragma once

#include <mvkfl/export.h>

namespace mvkfl::test_hooks {

// The configuration store: the default document, no subscriptions (the next id is 1 again) and
// no read counts.
MVKFL_API void ResetConfigStore();

// The installation's identifiers: both "" and never set or read.
MVKFL_API void ResetIdentifiers();

// The product folder table, built again from the known folders as they are now.
MVKFL_API void RebuildDirectoryTable();

// The log: no logger (nothing is written until Initialize), the global severity info alone.
MVKFL_API void ResetLog();

// The cipher: no key derived yet and no key file path.
MVKFL_API void ResetCipherKey();

// The User-Agent: no application or feature pack version, built again on the next request.
MVKFL_API void ResetUserAgent();

// The REST statistics: no entries.
MVKFL_API void ResetRestStatistics();

// The TLS line of the request log: not yet written.
MVKFL_API void ResetTlsLine();

}  // namespace mvkfl::test_hooks
