// The three steps of enrolment against the organisation's authority, each one HTTPS request.
// Failures come back as failing Results; no exception leaves these functions.
#pragma once

#include <mvkreg/access_token.h>
#include <mvkreg/deployment.h>
#include <mvkreg/export.h>
#include <mvkreg/registration.h>

#include <mvkfl/util/result.h>

#include <string>

namespace mvkreg::authority::Register {

MVKREG_API mvkfl::Result<Deployment::Policy> GetDepPolicy(const Deployment::Properties& properties);
// logName: the detection script's own log, a file name in the logs directory.
MVKREG_API mvkfl::Result<Registration> GetRegistration(const Deployment::Properties& properties,
                                                       const Deployment::Policy& policy, const std::string& logName,
                                                       const std::string& appVersion);
// url: the authority's base URL, ending with "/".
MVKREG_API mvkfl::Result<AccessToken> GetAccessToken(const Registration& registration, const std::string& url);

}  // namespace mvkreg::authority::Register
