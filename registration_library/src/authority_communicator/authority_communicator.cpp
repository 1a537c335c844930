#include <mvkreg/authority_communicator.h>
#include <mvkreg/log.h>

#include <mvkfl/inventory/inventory.h>
#include <mvkfl/log/log.h>
#include <mvkfl/rest/client.h>
#include <mvkfl/rest/url.h>
#include <mvkfl/util/exception.h>
#include <mvkfl/uuid/uuid.h>

#include <chrono>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <nlohmann/json.hpp>

#include "authority_communicator/mask.h"
#include "authority_communicator/user_detection.h"
#include "authority_communicator/username_source.h"

namespace mvkreg::authority::Register {

namespace {

using nlohmann::json;
using mvkfl::rest::Config;
using Headers = std::map<std::string, std::string, mvkfl::rest::detail::CaseInsensitiveCompare>;

constexpr char kSource[] = "src/authority_communicator";

// Takes the line from the caller, so the exception points at the place that failed and not at this
// helper.
[[noreturn]] void Throw(const std::string& message, int line) { throw mvkfl::util::Exception(message, kSource, line); }

// Encodes three bytes as four characters of six bits each and pads the rest with "=". For "ab" two
// bytes remain: the 16 bits split into 24, 22 and 8, which gives "YWI=".
std::string Base64(const std::string& text) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for texts shorter than two bytes.
  for (; i + 2 < text.size(); i += 3) {
    // The casts keep bytes from 0x80 up positive. Sign extension would set the high bits and push
    // the index past the alphabet.
    const uint32_t n = (static_cast<unsigned char>(text[i]) << 16) | (static_cast<unsigned char>(text[i + 1]) << 8) |
                       static_cast<unsigned char>(text[i + 2]);
    out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], kAlphabet[n & 63]};
  }
  if (i + 1 == text.size()) {
    const uint32_t n = static_cast<unsigned char>(text[i]) << 16;
    out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == text.size()) {
    const uint32_t n = (static_cast<unsigned char>(text[i]) << 16) | (static_cast<unsigned char>(text[i + 1]) << 8);
    out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], '='};
  }
  return out;
}

// The server's text may echo secrets: the members that hold them are masked in the reason, and
// the URL's user information is hidden.
std::string Step(bool post, const std::string& url, const Config& config) {
  const mvkfl::rest::Response r = post ? mvkfl::rest::client::Post(url, config) : mvkfl::rest::client::Get(url, config);
  // An unsuccessful status becomes an exception here, so the callers parse only the bodies of
  // successful responses.
  if (!mvkfl::rest::ResponseEx::IsSuccessful(r))
    Throw(fmt::format("{} request failed [{}: {}] to '{}'.\n\tResponse: {}", post ? "Post" : "Get", r.statusCode,
                      r.reason, mvkfl::rest::detail::HideUserInfo(r.url), detail::MaskSecretMembers(r.text)),
          __LINE__);
  return r.text;
}

std::string GetStep(const std::string& url, const Config& config) { return Step(false, url, config); }
std::string PostStep(const std::string& url, const Config& config) { return Step(true, url, config); }

[[noreturn]] void ParseFailure(const std::exception& e, const std::string& body, int line) {
  Throw(fmt::format("Failed to parse JSON response: {}\n\tBody: {}", detail::ParserText(e), detail::MaskSecretMembers(body)),
        line);
}

json LocalUsers() {
  try {
    return json::parse(mvkfl::inventory::GetLocalUsers());
  } catch (const std::exception& e) {
    mvkfl::log::Write(mvkfl::log::Severity::Info,
                      fmt::format("Could not parse local user inventory: {}", detail::ParserText(e)));
    return json::array();
  }
}

// Reads the token lifetime in seconds from whichever JSON type the server chose and refuses values
// that do not fit 32 bits. Fractions are cut, so 3599.9 gives 3599.
int32_t ExpiresIn(const json& value) {
  if (value.is_number_float()) {
    const double seconds = std::trunc(value.get<double>());
    // The range is checked before the cast, since converting a double that does not fit is
    // undefined. The negated form also rejects NaN, for which both comparisons are false.
    if (!(seconds >= std::numeric_limits<int32_t>::min() && seconds <= std::numeric_limits<int32_t>::max()))
      throw std::out_of_range("expires_in is outside the 32-bit range");
    return static_cast<int32_t>(seconds);
  }
  // Must come before the is_number_integer test, which is true for unsigned values as well. Read
  // as int64_t, 18446744073709551615 would turn into -1 and pass the range check.
  if (value.is_number_unsigned()) {
    if (value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
      throw std::out_of_range("expires_in is outside the 32-bit range");
    return static_cast<int32_t>(value.get<uint64_t>());
  }
  if (value.is_number_integer()) {
    const int64_t seconds = value.get<int64_t>();
    if (seconds < std::numeric_limits<int32_t>::min() || seconds > std::numeric_limits<int32_t>::max())
      throw std::out_of_range("expires_in is outside the 32-bit range");
    return static_cast<int32_t>(seconds);
  }
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  return value.get<int32_t>();  // the JSON library's type error for anything else
}

// The REST client's lines quote the server's response text, which may echo secrets: they reach
// the host's callback, or the log when there is none, with those members masked.
std::function<void(int, const std::string&)> MaskingCallback(std::function<void(int, const std::string&)> host,
                                                              const std::string& token = "") {
  // Host function and token are captured by value, so the returned function does not depend on the
  // caller's variables staying alive.
  return [host = std::move(host), token](int severity, const std::string& line) {
    const std::string shown = detail::MaskOccurrences(detail::MaskSecretMembers(line), token);
    if (host) {
      host(severity, shown);
      return;
    }
    // Only 1 to 5 are cast to a severity; any other number is logged as Trace, so no invalid enum
    // value is made.
    const auto level =
        severity >= 1 && severity <= 5 ? static_cast<mvkfl::log::Severity>(severity) : mvkfl::log::Severity::Trace;
    mvkfl::log::Write(level, shown);
  };
}

mvkfl::Result<Deployment::Policy> Policy(const Deployment::Properties& properties) {
  const std::string& token = properties.policyToken;
  try {
    // The REST client's own lines quote the URL, whose last segment is the token: they go to the
    // log with the token masked (never to the host's callback).
    Config config(MaskingCallback(nullptr, token));
    const std::string body = GetStep(properties.url + "api/v3/deploymentPackage" + "/" + token, config);
    // The inner try keeps unreadable replies apart from failed requests: only the former quote the
    // body. Both then gain the same prefix in the outer catch.
    try {
      return json::parse(body).at("data").at("deploymentPolicy").get<Deployment::Policy>();
    } catch (const std::exception& e) {
      ParseFailure(e, body, __LINE__);
    }
  } catch (const std::exception& e) {
    Throw(fmt::format("Failed to retrieve deployment policy: {}", e.what()), __LINE__);
  }
}

}  // namespace

mvkfl::Result<Deployment::Policy> GetDepPolicy(const Deployment::Properties& properties) {
  try {
    return Policy(properties);
  } catch (const std::exception& e) {
    // The message may quote the request URL, which ends with the policy token, so the token is
    // masked once more over the finished text.
    return mvkfl::Result<Deployment::Policy>::Failure(detail::MaskOccurrences(e.what(), properties.policyToken));
  }
}

mvkfl::Result<Registration> GetRegistration(const Deployment::Properties& properties, const Deployment::Policy& policy,
                                            const std::string& logName, const std::string& appVersion) {
  try {
    std::string username = properties.providedUsername;
    UsernameSource source = UsernameSource::DEPLOYMENT_PROPS;
    std::string detectedUsername, detectedRegKey;
    // A user name supplied by the host wins, and the detection script is then not run at all.
    if (username.empty()) {
      std::tie(detectedUsername, detectedRegKey) = detail::RunUserDetection(policy, logName);
      username = detectedUsername;
      source = UsernameSource::USER_DETECTION;
    }
    // A key found by detection goes before the policy's own key, even when detection found no user
    // name.
    const std::string regKey = !detectedRegKey.empty() ? detectedRegKey : policy.registrationKey;
    // The local users are sent only when nothing else can identify the user. With a script that
    // ran and found nobody, the list stays empty.
    const bool includeLocalUsers = policy.userScript.empty() && username.empty();

    json document = json::object();
    const auto hostname = mvkfl::inventory::GetHostname();
    // Host name and OS name are required and end the registration when unknown, whereas an unknown
    // OS version below falls back to "0.0.0".
    if (!hostname.HasValue()) Throw("Unable to register, unknown hostname: " + hostname.Reason(), __LINE__);
    const auto osName = mvkfl::inventory::GetOsName();
    if (!osName.HasValue()) Throw("Unable to register, unknown OS name: " + osName.Reason(), __LINE__);
    document["localUsers"] = includeLocalUsers ? LocalUsers() : json::array();
    document["machineId"] = mvkfl::inventory::GetOsUid();
    const auto osVersion = mvkfl::inventory::GetOsVersion();
    document["agentMetadata"] = {{"osArch", mvkfl::inventory::GetArch()},
                                 {"osHostname", hostname.Get()},
                                 {"osName", osName.Get()},
                                 {"osVersion", osVersion.HasValue() ? osVersion.Get() : std::string("0.0.0")}};
    document["agentGuid"] = mvkfl::uuid::Uuids::GetInstance().Get(mvkfl::uuid::Uuid::Agent).value_or("");
    document["appVersion"] = appVersion;
    // Read after RunUserDetection, so that the output of this run is included; without a log the
    // member is left out.
    if (const auto detectionLog = detail::ReadDetectionLog(logName)) document["userDetectionLog"] = *detectionLog;
    // Name and source go together: when no name is known, neither is sent.
    if (!username.empty()) {
      document["username"] = username;
      document["usernameSource"] = UsernameSourceEx::to_string(source);
    }
    document["registrationKey"] = regKey;
    document["secret"] = properties.deploymentSecret.empty() ? std::string("NO_SECRET") : properties.deploymentSecret;

    try {
      // The detection log and inventory texts may hold invalid UTF-8, for which dump throws by
      // default. The replace handler writes U+FFFD instead, so a stray byte cannot stop the
      // registration.
      Config config(mvkfl::rest::ContentType("application/json"),
                    mvkfl::rest::Body(document.dump(-1, ' ', false, json::error_handler_t::replace)));
      // Copies the host's function as it is at this moment; when the host has set none, the lines
      // go to the log.
      config.logCallback = MaskingCallback(mvkreg::log::callback);
      const std::string body = PostStep(properties.url + "api/v3/agent-registration/register", config);
      Registration registration;
      try {
        registration = json::parse(body).at("data").get<Registration>();
      } catch (const std::exception& e) {
        ParseFailure(e, body, __LINE__);
      }
      // These four record what was sent and detected on this side. They must be set after the
      // parse, which replaces the whole registration.
      registration.actualUsername = username;
      registration.actualRegKey = regKey;
      registration.detectedUsername = detectedUsername;
      registration.detectedRegKey = detectedRegKey;
      return registration;
    } catch (const std::exception& e) {
      // Names every candidate for user and key, so the message shows which source was used. The
      // keys appear only masked.
      Throw(fmt::format("FAILED to register using username={} and regKey={} with context (detectedUsername={}, "
                        "detectedRegKey={}, providedUsername={}, policyRegKey={}). {}",
                        username, detail::Mask(regKey), detectedUsername, detail::Mask(detectedRegKey),
                        properties.providedUsername, detail::Mask(policy.registrationKey), e.what()),
            __LINE__);
    }
  } catch (const std::exception& e) {
    return mvkfl::Result<Registration>::Failure(e.what());
  }
}

mvkfl::Result<AccessToken> GetAccessToken(const Registration& registration, const std::string& url) {
  try {
    const json document = {{"deviceGuid", registration.deviceGuid}, {"refreshToken", registration.loginKey}};
    Config config(mvkfl::rest::Body(document.dump()), mvkfl::rest::Parameters{{"grant_type", "client_credentials"}},
                  mvkfl::rest::ContentType("application/json"),
                  Headers{{"Authorization",
                           "Basic " + Base64("agent-" + registration.deviceGuid + ":" + registration.loginKey)}});
    config.logCallback = MaskingCallback(mvkreg::log::callback);
    const std::string body = PostStep(url + "api/v3/oauth/token", config);
    try {
      const json parsed = json::parse(body);
      const int32_t expiresIn = ExpiresIn(parsed.at("expires_in"));
      const auto now = std::chrono::system_clock::now();
      AccessToken token;
      token.token = parsed.at("access_token").get<std::string>();
      token.expiration = now + std::chrono::seconds(expiresIn);
      return token;
    } catch (const std::exception& e) {
      Throw(fmt::format("Failed to parse access token from JSON: '{}'", detail::ParserText(e)), __LINE__);
    }
  } catch (const std::exception& e) {
    return mvkfl::Result<AccessToken>::Failure(e.what());
  }
}

}  // namespace mvkreg::authority::Register
