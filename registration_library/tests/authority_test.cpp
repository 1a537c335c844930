// The three enrolment steps against a loopback HTTPS authority with a test CA, recording every
// request. User detection runs a stand-in named powershell, first on PATH for this test process
// only, that runs its standard input with /bin/sh: these tests check transport, documents and
// output handling, not PowerShell.
#include <gtest/gtest.h>
#include <mvktest/env.h>
#include <mvktest/loopback_http.h>
#include <mvktest/product_folders.h>
#include <mvktest/rest_state.h>
#include <sys/stat.h>

#include <mvkreg/authority_communicator.h>
#include <mvkreg/log.h>

#include <mvkfl/log/log.h>
#include <mvkfl/rest/proxy.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "authority_communicator/mask.h"
#include "authority_communicator/user_detection.h"

namespace {

using nlohmann::json;
namespace Register = mvkreg::authority::Register;

constexpr const char* kStandIn =
    "#!/bin/sh\n"
    "if [ \"$*\" != '-OutputFormat Text -NoProfile -Command -' ]; then exit 64; fi\n"
    "exec /bin/sh\n";

// The fixtures' secrets: none may appear in a log file or a reason.
const std::vector<std::string> kSecrets = {"S3cretDeploy", "PolicyRegKey9", "DetectedKey7", "L1", "ptok-42",
                                           "RefreshTok5",  "AccessTok3",    "YWdlbnQtZDE6TDE="};

void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class AuthorityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto root = folder.path();
    std::filesystem::create_directories(root / "pd" / "Morvik-OXT" / "logs");
    std::filesystem::create_directories(root / "pf");
    std::filesystem::create_directories(root / "bin");
    folders.emplace((root / "pd").string(), (root / "pf").string());
    caFile.emplace("MVK_EXTRA_CA_FILE", ca / "ca.pem");
    Write((root / "bin" / "powershell").string(), kStandIn);
    std::filesystem::permissions(root / "bin" / "powershell", std::filesystem::perms::owner_all);
    path.emplace("PATH", (root / "bin").string() + ":/usr/bin:/bin");
    logFile = (root / "agent.log").string();
    mvkfl::log::Initialize(logFile, nullptr);
    mvkfl::log::SetGlobalSeverity(mvkfl::log::Severity::Trace);
    Answer("/api/v3/deploymentPackage/ptok-42", 200,
           R"({"data":{"deploymentPolicy":{"policyUid":"p1","registrationKey":"PolicyRegKey9","userScript":""}}})");
    Answer("/api/v3/agent-registration/register", 200,
           R"({"data":{"deviceGuid":"d1","loginKey":"L1","status":"active","actualUsername":"ignored"}})");
    Answer("/api/v3/oauth/token", 200, R"({"access_token":"AccessTok3","expires_in":3600.9})");
  }
  void TearDown() override { mvkreg::log::callback = nullptr; }

  // "<0xFF>" in a body stands for that raw byte (the peer reads bodies as text with escapes).
  void Answer(const std::string& path, int status, const std::string& body) {
    answers[path] = {{"status", status}, {"body", body}};
    std::string text = answers.dump();
    for (size_t at = text.find("<0xFF>"); at != std::string::npos; at = text.find("<0xFF>", at))
      text.replace(at, 6, "\\udcff");
    Write(folder / "answers.json", text);
  }
  mvkreg::Deployment::Properties Properties(const std::string& user = "") const {
    return {authority->Url("/"), "ptok-42", "S3cretDeploy", user};
  }
  std::string Logs(const std::string& name) const { return (folder.path() / "pd/Morvik-OXT/logs" / name).string(); }
  // The last request to the path.
  mvktest::LoopbackHttp::Recorded Sent(const std::string& path) const {
    mvktest::LoopbackHttp::Recorded found;
    for (const auto& r : authority->Requests())
      if (r.head.find(" " + path) != std::string::npos) found = r;
    return found;
  }
  json SentDocument() const { return json::parse(Sent("/api/v3/agent-registration/register").body); }

  mvktest::FreshRest fresh;
  mvktest::TempDir folder{"mvkreg", true};
  mvktest::TestCa ca;
  std::optional<mvktest::ProductFolders> folders;
  std::optional<mvktest::ScopedEnv> caFile, path;
  json answers = json::object();
  std::unique_ptr<mvktest::LoopbackHttp> authority = [this] {
    Write(folder / "answers.json", "{}");
    auto options = mvktest::LoopbackHttp::Tls(ca / "good.pem", ca / "good.key");
    options.answers = folder / "answers.json";
    return std::make_unique<mvktest::LoopbackHttp>(options);
  }();
  std::string logFile;
  std::vector<std::string> reasons;
};

TEST_F(AuthorityTest, TheThreeRequestsAsSent) {
  std::vector<std::string> callbackLines;
  mvkreg::log::callback = [&](int, const std::string& line) { callbackLines.push_back(line); };

  const auto policy = Register::GetDepPolicy(Properties());
  ASSERT_TRUE(policy.HasValue()) << policy.Reason();
  EXPECT_EQ(policy.Get().registrationKey, "PolicyRegKey9");
  EXPECT_EQ(Sent("/api/v3/deploymentPackage/ptok-42").head.rfind("GET /api/v3/deploymentPackage/ptok-42 HTTP/1.1", 0),
            0u);
  EXPECT_TRUE(callbackLines.empty()) << "the policy request never uses the host's callback";

  const auto registration = Register::GetRegistration(Properties("alice"), policy.Get(), "detect.log", "5.2.0");
  ASSERT_TRUE(registration.HasValue()) << registration.Reason();
  EXPECT_EQ(registration.Get().deviceGuid, "d1");
  EXPECT_EQ(registration.Get().actualUsername, "alice") << "the authority's actualUsername is ignored";
  EXPECT_EQ(registration.Get().actualRegKey, "PolicyRegKey9");
  const auto sent = Sent("/api/v3/agent-registration/register");
  EXPECT_NE(sent.head.find("Content-Type: application/json\r\n"), std::string::npos) << sent.head;
  const json doc = json::parse(sent.body);
  EXPECT_EQ(sent.body, doc.dump()) << "compact, keys in ascending order";
  EXPECT_EQ(doc["username"], "alice");
  EXPECT_EQ(doc["usernameSource"], "DEPLOYMENT_PROPS");
  EXPECT_EQ(doc["registrationKey"], "PolicyRegKey9");
  EXPECT_EQ(doc["secret"], "S3cretDeploy");
  EXPECT_EQ(doc["appVersion"], "5.2.0");
  EXPECT_EQ(doc["localUsers"], json::array());
  EXPECT_FALSE(doc.contains("userDetectionLog"));
  for (const char* key : {"osArch", "osHostname", "osName", "osVersion"}) EXPECT_TRUE(doc["agentMetadata"].contains(key));
  EXPECT_FALSE(callbackLines.empty()) << "the register request's lines reach the host's callback";

  const auto before = std::chrono::system_clock::now();
  const auto token = Register::GetAccessToken(registration.Get(), authority->Url("/"));
  ASSERT_TRUE(token.HasValue()) << token.Reason();
  EXPECT_EQ(token.Get().token, "AccessTok3");
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(token.Get().expiration - before).count();
  EXPECT_TRUE(seconds >= 3599 && seconds <= 3601) << seconds << ": 3600.9 is truncated";
  const auto tokenRequest = Sent("/api/v3/oauth/token");
  EXPECT_EQ(tokenRequest.head.rfind("POST /api/v3/oauth/token?grant_type=client_credentials HTTP/1.1", 0), 0u);
  EXPECT_NE(tokenRequest.head.find("Authorization: Basic YWdlbnQtZDE6TDE=\r\n"), std::string::npos);
  EXPECT_EQ(tokenRequest.body, R"({"deviceGuid":"d1","refreshToken":"L1"})");

  // No secret reached the log.
  const std::string logged = Read(logFile);
  for (const auto& secret : kSecrets) EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
}

TEST_F(AuthorityTest, UsernameSources) {
  const auto policy = [](const std::string& script) {
    return mvkreg::Deployment::Policy{"p1", "PolicyRegKey9", script};
  };
  // Detected: the user and another key; the key is masked in the script log, the log is sent.
  const auto detected = Register::GetRegistration(
      Properties(), policy("echo MVK_USERNAME=bob; echo MVK_ORG_REG_KEY=DetectedKey7; echo note >&2"), "detect.log",
      "1");
  ASSERT_TRUE(detected.HasValue()) << detected.Reason();
  json doc = SentDocument();
  EXPECT_EQ(doc["username"], "bob");
  EXPECT_EQ(doc["usernameSource"], "USER_DETECTION");
  EXPECT_EQ(doc["registrationKey"], "DetectedKey7");
  EXPECT_EQ(detected.Get().detectedUsername, "bob");
  EXPECT_EQ(detected.Get().detectedRegKey, "DetectedKey7");
  const std::string scriptLog = Read(Logs("detect.log"));
  EXPECT_EQ(scriptLog, "STDOUT:\r\nMVK_USERNAME=bob\r\nMVK_ORG_REG_KEY=<redacted>\r\n\r\nSTDERR:\r\nnote\r\n\r\n");
  EXPECT_EQ(doc["userDetectionLog"], scriptLog);

  // A key line on standard error is masked too; a file or hard link planted at the log's name is
  // replaced, never written into.
  Write(folder / "planted", "someone else's file");
  std::filesystem::remove(Logs("detect.log"));
  std::filesystem::create_hard_link(folder / "planted", Logs("detect.log"));
  ASSERT_TRUE(Register::GetRegistration(Properties(), policy("echo MVK_USERNAME=bob; echo MVK_ORG_REG_KEY=DetectedKey7 >&2"),
                                        "detect.log", "1")
                  .HasValue());
  EXPECT_EQ(Read(Logs("detect.log")), "STDOUT:\r\nMVK_USERNAME=bob\r\n\r\nSTDERR:\r\nMVK_ORG_REG_KEY=<redacted>\r\n\r\n");
  EXPECT_EQ(Read(folder / "planted"), "someone else's file");
  for (const auto& entry : std::filesystem::directory_iterator(Logs(""))) {
    EXPECT_EQ(entry.path().filename().string().rfind("detect.log.", 0), std::string::npos) << entry.path();
    EXPECT_EQ(entry.path().filename().string().rfind(".mvk.", 0), std::string::npos) << entry.path();
  }
  EXPECT_EQ(std::filesystem::status(Logs("detect.log")).permissions(), std::filesystem::perms(0640));

  // Only a key detected: no user name, no local users.
  ASSERT_TRUE(Register::GetRegistration(Properties(), policy("echo MVK_ORG_REG_KEY=DetectedKey7"), "detect.log", "1")
                  .HasValue());
  doc = SentDocument();
  EXPECT_FALSE(doc.contains("username"));
  EXPECT_FALSE(doc.contains("usernameSource"));
  EXPECT_EQ(doc["localUsers"], json::array());
  EXPECT_EQ(doc["registrationKey"], "DetectedKey7");

  // No script and no name: local users from the inventory, the policy's key; an empty secret.
  auto props = Properties();
  props.deploymentSecret = "";
  std::filesystem::remove(Logs("detect.log"));
  ASSERT_TRUE(Register::GetRegistration(props, policy(""), "detect.log", "1").HasValue());
  doc = SentDocument();
  EXPECT_TRUE(doc["localUsers"].is_array());
  EXPECT_EQ(doc["registrationKey"], "PolicyRegKey9");
  EXPECT_EQ(doc["secret"], "NO_SECRET");
  EXPECT_FALSE(doc.contains("userDetectionLog"));

  // A script that fails: no detected values, the registration goes on.
  const auto failed = Register::GetRegistration(Properties(), policy("exit 3"), "detect.log", "1");
  ASSERT_TRUE(failed.HasValue());
  EXPECT_EQ(failed.Get().detectedUsername, "");
  EXPECT_NE(Read(logFile).find("Failed to run user detection script: Child process failed."), std::string::npos);

  // Invalid UTF-8 in the document is replaced, not refused.
  ASSERT_TRUE(Register::GetRegistration(Properties("caf\xe9"), policy(""), "detect.log", "1").HasValue());
  EXPECT_EQ(SentDocument()["username"], "caf\xef\xbf\xbd");
}

TEST_F(AuthorityTest, FailuresAndTheirTexts) {
  const auto keep = [&](const auto& result) {
    EXPECT_FALSE(result.HasValue());
    reasons.push_back(result.Reason());
    return result.Reason();
  };
  Answer("/api/v3/deploymentPackage/ptok-42", 404, "");
  std::string reason = keep(Register::GetDepPolicy(Properties()));
  EXPECT_EQ(reason.rfind("Failed to retrieve deployment policy: Get request failed [404: Not Found] to '", 0), 0u)
      << reason;
  EXPECT_NE(reason.find("deploymentPackage/<redacted>'"), std::string::npos) << reason;
  Answer("/api/v3/deploymentPackage/ptok-42", 500, R"({"secret":"S3cretDeploy"})");
  reason = keep(Register::GetDepPolicy(Properties()));
  EXPECT_NE(reason.find("[500: Internal Server Error]"), std::string::npos) << reason;
  Answer("/api/v3/deploymentPackage/ptok-42", 200, R"({"data":{"registrationKey":"PolicyRegKey9"}})");
  reason = keep(Register::GetDepPolicy(Properties()));
  EXPECT_EQ(reason.rfind("Failed to retrieve deployment policy: Failed to parse JSON response: ", 0), 0u) << reason;
  EXPECT_NE(reason.find("deploymentPolicy"), std::string::npos);
  EXPECT_NE(reason.find("\n\tBody: {\"data\":{\"registrationKey\":\"<redacted>\"}}"), std::string::npos) << reason;

  // Secret members the JSON library stops inside (a raw control character, invalid UTF-8, no
  // closing quote): its text quotes what it read, which never reaches a reason or a log.
  for (const std::string& cut : {std::string("\x01"), std::string("<0xFF>"), std::string("")}) {
    const std::string tail = cut.empty() ? "" : "\"}}";
    Answer("/api/v3/deploymentPackage/ptok-42", 200,
           "{\"data\":{\"deploymentPolicy\":{\"registrationKey\":\"PolicyRegKey9" + cut + tail + "}}");
    reason = keep(Register::GetDepPolicy(Properties()));
    EXPECT_EQ(reason.rfind("Failed to retrieve deployment policy: Failed to parse JSON response: [json.exception.parse_error", 0),
              0u)
        << reason;
    Answer("/api/v3/agent-registration/register", 200, "{\"data\":{\"deviceGuid\":\"d1\",\"loginKey\":\"L1" + cut + tail + "}");
    reason = keep(Register::GetRegistration(Properties("alice"), {"p1", "PolicyRegKey9", ""}, "detect.log", "1"));
    EXPECT_NE(reason.find("Failed to parse JSON response: [json.exception.parse_error"), std::string::npos) << reason;
    Answer("/api/v3/oauth/token", 200, "{\"expires_in\":5,\"access_token\":\"AccessTok3" + cut + tail + "}");
    reason = keep(Register::GetAccessToken({"d1", "L1", "", "", "", "", ""}, authority->Url("/")));
    EXPECT_EQ(reason.rfind("Failed to parse access token from JSON: '[json.exception.parse_error", 0), 0u) << reason;
  }
  EXPECT_EQ(mvkreg::authority::detail::ParserText(std::runtime_error(
                "syntax error while parsing value - invalid literal; last read: 'ab'; expected 'x'; expected end of input")),
            "syntax error while parsing value - invalid literal; expected end of input");
  Answer("/api/v3/agent-registration/register", 200,
         R"({"data":{"deviceGuid":"d1","loginKey":"L1","status":"active","actualUsername":"ignored"}})");

  mvkreg::Registration registration{"d1", "L1", "", "", "", "", ""};
  Answer("/api/v3/oauth/token", 401, R"({"access_token":"AccessTok3"})");
  reason = keep(Register::GetAccessToken(registration, authority->Url("/")));
  EXPECT_EQ(reason, "Post request failed [401: Unauthorized] to '" +
                        authority->Url("/api/v3/oauth/token?grant_type=client_credentials") +
                        "'.\n\tResponse: {\"access_token\":\"<redacted>\"}");
  Answer("/api/v3/oauth/token", 200, R"({"expires_in":3600})");
  reason = keep(Register::GetAccessToken(registration, authority->Url("/")));
  EXPECT_EQ(reason.rfind("Failed to parse access token from JSON: '[json.exception.out_of_range", 0), 0u) << reason;
  Answer("/api/v3/oauth/token", 200, R"({"access_token":"AccessTok3","expires_in":1e12})");
  reason = keep(Register::GetAccessToken(registration, authority->Url("/")));
  EXPECT_EQ(reason.rfind("Failed to parse access token from JSON: '", 0), 0u) << reason;
  // The largest expiry there is lies after 2038 and reads back through the record's JSON.
  Answer("/api/v3/oauth/token", 200, R"({"access_token":"AccessTok3","expires_in":2147483647})");
  const auto far = Register::GetAccessToken(registration, authority->Url("/"));
  ASSERT_TRUE(far.HasValue()) << far.Reason();
  const json stored = far.Get();
  const auto back = stored.get<mvkreg::AccessToken>();
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(back.expiration.time_since_epoch()).count(),
            std::chrono::duration_cast<std::chrono::seconds>(far.Get().expiration.time_since_epoch()).count());
  EXPECT_GT(back.expiration, std::chrono::system_clock::from_time_t(2147483647));
  Answer("/api/v3/oauth/token", 200, R"({"access_token":"AccessTok3","expires_in":"soon"})");
  reason = keep(Register::GetAccessToken(registration, authority->Url("/")));
  EXPECT_NE(reason.find("type must be number"), std::string::npos) << reason;
  // Invalid UTF-8 in the token document is refused before any request.
  const size_t sent = authority->Requests().size();
  registration.loginKey = "L\xff";
  reason = keep(Register::GetAccessToken(registration, authority->Url("/")));
  EXPECT_NE(reason.find("invalid UTF-8"), std::string::npos) << reason;
  EXPECT_EQ(authority->Requests().size(), sent);

  // A closed port: "No Response".
  auto props = Properties();
  props.url = "https://agent:Pa55word@127.0.0.1:" + std::to_string(mvktest::ClosedLoopbackPort()) + "/";
  reason = keep(Register::GetDepPolicy(props));
  EXPECT_NE(reason.find("Get request failed [0: No Response] to 'https://***@127.0.0.1:"), std::string::npos)
      << reason;
  EXPECT_EQ(reason.find("Pa55word"), std::string::npos) << reason;

  // A registration the authority refuses: the keys are masked in the reason.
  Answer("/api/v3/agent-registration/register", 500, R"({"loginKey":"L1"})");
  reason = keep(Register::GetRegistration(Properties("alice"), {"p1", "PolicyRegKey9", ""}, "detect.log", "1"));
  EXPECT_EQ(reason.rfind("FAILED to register using username=alice and regKey=<redacted> with context "
                         "(detectedUsername=, detectedRegKey=<empty>, providedUsername=alice, "
                         "policyRegKey=<redacted>). Post request failed [500: Internal Server Error]",
                         0),
            0u)
      << reason;

  for (const auto& r : reasons)
    for (const auto& secret : kSecrets) EXPECT_EQ(r.find(secret), std::string::npos) << secret << " in " << r;
  const std::string logged = Read(logFile);
  for (const auto& secret : kSecrets)
    EXPECT_EQ(logged.find(secret), std::string::npos)
        << secret << " in " << logged.substr(logged.rfind('\n', logged.find(secret)) + 1, 300);
}

TEST(UserDetectionOutput, KeyValueLines) {
  using mvkreg::authority::detail::ParseOutput;
  struct Case {
    std::string output;
    std::string user, key;
  };
  for (const Case& c : {Case{"MVK_USERNAME=alice\nMVK_USERNAME=\nMVK_ORG_REG_KEY=k1\n", "alice", "k1"},
                        Case{"MVK_USERNAME=a\nMVK_USERNAME=b\n", "b", ""},
                        Case{"MVK_USERNAME = alice\nmvk_username=x\n", "", ""},
                        Case{"MVK_ORG_REG_KEY=a=b\r\n", "", "a=b"},
                        Case{"  MVK_USERNAME=carol\r\n\r\nnoise\n", "carol", ""}}) {
    const auto values = ParseOutput(c.output);
    const auto get = [&](const char* k) { return values.count(k) ? values.at(k) : std::string(); };
    EXPECT_EQ(get("MVK_USERNAME"), c.user) << c.output;
    EXPECT_EQ(get("MVK_ORG_REG_KEY"), c.key) << c.output;
  }
  EXPECT_EQ(mvkreg::authority::detail::MaskSecretMembers(R"(not json "secret" : "x\"y", "loginKey":"z)"),
            R"(not json "secret" : "<redacted>", "loginKey":"<redacted>")");
}

TEST_F(AuthorityTest, DetectionLogLimits) {
  using mvkreg::authority::detail::ReadDetectionLog;
  // A cut at the last line feed at or before 102400.
  std::string text(150000, 'a');
  text[100000] = '\n';
  Write(Logs("detect.log"), text);
  EXPECT_EQ(ReadDetectionLog("detect.log")->size(), 100000u);
  // Exactly 204800 bytes, text shorter than 102400: whole (UTF-16 halves the text).
  std::string utf16 = "\xFF\xFE";
  while (utf16.size() < 204800) utf16 += std::string("b\0", 2);
  Write(Logs("detect.log"), utf16);
  EXPECT_EQ(ReadDetectionLog("detect.log")->size(), 102399u);
  // Longer than 204800 with a line feed in the text: cut before its last line feed.
  std::string longer = "\xFF\xFE";
  for (int i = 0; longer.size() < 300000; ++i) longer += i == 5000 ? std::string("\n\0", 2) : std::string("c\0", 2);
  Write(Logs("detect.log"), longer);
  EXPECT_EQ(ReadDetectionLog("detect.log")->size(), 5000u);
  // The first candidate wins; none at all gives no log; a link is not followed.
  Write(Logs("talvex_user_detection_result.log"), "first");
  EXPECT_EQ(ReadDetectionLog("detect.log"), std::optional<std::string>("first"));
  std::filesystem::remove(Logs("talvex_user_detection_result.log"));
  std::filesystem::remove(Logs("detect.log"));
  EXPECT_EQ(ReadDetectionLog("detect.log"), std::nullopt);
  Write(folder / "outside", "private");
  std::filesystem::create_symlink(folder / "outside", Logs("userDetect_Result.log"));
  EXPECT_EQ(ReadDetectionLog("detect.log"), std::nullopt);
  // A FIFO at the name is refused at once, not waited on.
  std::filesystem::remove(Logs("userDetect_Result.log"));
  ASSERT_EQ(::mkfifo(Logs("detect.log").c_str(), 0600), 0);
  EXPECT_EQ(ReadDetectionLog("detect.log"), std::nullopt);
}

}  // namespace
