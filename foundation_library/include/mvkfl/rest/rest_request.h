// One JSON request or one file download in a call, with a Result instead of a Response.
#pragma once

#include <mvkfl/export.h>
#include <mvkfl/util/result.h>

#include <map>
#include <string>

namespace mvkfl::RestRequest {

MVKFL_API Result<std::string> Get(const std::string& url, const std::string& body,
                                  const std::map<std::string, std::string>& headers);
MVKFL_API Result<std::string> Post(const std::string& url, const std::string& body,
                                   const std::map<std::string, std::string>& headers);
// Not offered: "Not Implemented Yet!", without a request.
MVKFL_API Result<std::string> Put(const std::string& url, const std::string& body,
                                  const std::map<std::string, std::string>& headers);
MVKFL_API Result<std::string> Patch(const std::string& url, const std::string& body,
                                    const std::map<std::string, std::string>& headers);
MVKFL_API Result<std::string> Delete(const std::string& url, const std::string& body,
                                     const std::map<std::string, std::string>& headers);
// The body of a GET into the file (replaced); only a 200 whose body was written whole succeeds.
MVKFL_API Result<void> DownloadFile(const std::string& url, const std::string& path);

}  // namespace mvkfl::RestRequest
