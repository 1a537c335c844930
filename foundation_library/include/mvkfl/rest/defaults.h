// What the host reports for the User-Agent of every request.
#pragma once

#include <mvkfl/export.h>

#include <string>

namespace mvkfl::rest::defaults {

// "AppVersion/<version>"; an empty version changes nothing.
MVKFL_API void ApplicationVersion(const std::string& version);
// "FeaturePack/<version>"; an empty version changes nothing.
MVKFL_API void FeaturePackVersion(const std::string& version);

}  // namespace mvkfl::rest::defaults
