// The simple request object and the stream callbacks against a loopback server.
#include <gtest/gtest.h>
#include <mvktest/child.h>
#include <mvktest/loopback_http.h>
#include <mvktest/rest_state.h>

#include <mvkfl/rest/client.h>
#include <mvkfl/rest/proxy.h>
#include <mvkfl/rest/rest_request.h>
#include <mvkfl/rest/util.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <sys/resource.h>

namespace mvkfl {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class RestRequestTest : public ::testing::Test {
 protected:
  mvktest::FreshRest fresh;
  mvktest::TempDir state{"mvkrestreq", true};
  mvktest::LoopbackHttp server;
};

TEST_F(RestRequestTest, JsonRequestsAndTheirFailureTexts) {
  const auto posted = RestRequest::Post(server.Url("/echo"), "{\"a\":1}", {{"X-A", "1"}, {"x-a", "2"}});
  ASSERT_TRUE(posted.HasValue()) << posted.Reason();
  EXPECT_EQ(posted.Get(), "{\"a\":1}");
  const std::string head = server.Requests().back().head;
  EXPECT_NE(head.find("Content-Type: application/json\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("X-A: 1\r\n"), std::string::npos) << "the first of names equal but for case wins";

  const auto missing = RestRequest::Get(server.Url("/status/404"), "", {});
  ASSERT_FALSE(missing.HasValue());
  EXPECT_EQ(missing.Reason(), "Rest request failed [404: Not Found] to '" + server.Url("/status/404") + "'.");

  const std::string unreachable = "http://user:secret@127.0.0.1:" + std::to_string(mvktest::ClosedLoopbackPort()) + "/x";
  const auto none = RestRequest::Get(unreachable, "", {});
  ASSERT_FALSE(none.HasValue());
  EXPECT_EQ(none.Reason().rfind("Rest request failed. No response: 'Failed to send request: WinSvcErr [12029]", 0), 0u)
      << none.Reason();
  EXPECT_NE(none.Reason().find("',  to 'http://***@"), std::string::npos) << none.Reason();
  EXPECT_EQ(none.Reason().find("secret"), std::string::npos);

  for (auto call : {&RestRequest::Put, &RestRequest::Patch, &RestRequest::Delete}) {
    const auto r = call(server.Url("/echo"), "x", {});
    ASSERT_FALSE(r.HasValue());
    EXPECT_EQ(r.Reason(), "Not Implemented Yet!");
  }
  EXPECT_EQ(server.Requests().size(), 2u);
}

TEST_F(RestRequestTest, DownloadFile) {
  const std::string path = state / "file.bin";
  ASSERT_TRUE(RestRequest::DownloadFile(server.Url("/bytes/70000"), path).HasValue());
  EXPECT_EQ(ReadFile(path), std::string(70000, 'x'));
  for (int status : {404, 204, 206}) {
    const auto r = RestRequest::DownloadFile(server.Url("/status/" + std::to_string(status)), path);
    ASSERT_FALSE(r.HasValue()) << status;
    EXPECT_EQ(r.Reason().rfind("Rest request failed [" + std::to_string(status) + ": ", 0), 0u) << r.Reason();
  }
  const size_t before = server.Requests().size();
  const auto folder = RestRequest::DownloadFile(server.Url("/bytes/1"), state / "none/file.bin");
  ASSERT_FALSE(folder.HasValue());
  EXPECT_EQ(folder.Reason(), "Could not open requested file path: '" + state / "none/file.bin" + "'");
  EXPECT_EQ(server.Requests().size(), before) << "no request was made";
  // A file that cannot take the body is no success: in a child whose file-size limit stops the
  // write part-way (EFBIG), so no device of the machine is written.
  const std::string limited = state / "limited.bin";
  const int code = mvktest::RunInChild([&] {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit small{4096, 4096};
    if (::setrlimit(RLIMIT_FSIZE, &small) != 0) return 2;
    return RestRequest::DownloadFile(server.Url("/bytes/70000"), limited).HasValue() ? 1 : 0;
  });
  EXPECT_EQ(code, 0);
}

TEST_F(RestRequestTest, StreamCallbacksAndAFilePartOnEveryAttempt) {
  std::istringstream text("abcdef");
  char buffer[8];
  size_t count = 4;
  EXPECT_TRUE(rest::util::ReadFileCallback(&text, buffer, count));
  EXPECT_EQ(std::string(buffer, count), "abcd");
  count = 8;
  EXPECT_TRUE(rest::util::ReadFileCallback(&text, buffer, count));
  EXPECT_EQ(count, 2u);
  count = 8;
  EXPECT_FALSE(rest::util::ReadFileCallback(&text, buffer, count));
  count = std::numeric_limits<size_t>::max();
  EXPECT_TRUE(rest::util::ReadFileCallback(&text, buffer, count));
  EXPECT_EQ(count, 0u);
  count = 1;
  EXPECT_TRUE(rest::util::ReadFileCallback(&text, buffer, count));
  EXPECT_EQ(buffer[0], 'a');
  EXPECT_FALSE(rest::util::ReadFileCallback(nullptr, buffer, count));
  std::ostringstream out;
  EXPECT_TRUE(rest::util::WriteFileCallback(&out, "data"));
  EXPECT_EQ(out.str(), "data");
  EXPECT_FALSE(rest::util::WriteFileCallback(nullptr, "data"));

  // Two attempts that both read the whole body: the origin itself as the "proxy", then direct.
  rest::Proxy::GetInstance().Set(rest::proxy::Method::Named, server.Authority());
  const std::string content(50000, 'q');
  std::istringstream file(content);
  rest::File part("data.bin", [&file](char* b, size_t& n) { return rest::util::ReadFileCallback(&file, b, n); });
  const rest::Response r =
      rest::client::Post(server.Url("/status/500"), rest::Config(rest::Multipart{rest::Part(part, "f", "x/y")}));
  EXPECT_EQ(r.statusCode, 500);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests)
    EXPECT_NE(request.body.find(content), std::string::npos) << "the file part was sent whole";
}

}  // namespace
}  // namespace mvkfl
