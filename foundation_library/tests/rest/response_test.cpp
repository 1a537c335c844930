#include <gtest/gtest.h>
#include <mvkfl/rest/response.h>

#include "../../src/rest/types/status_text.h"

namespace mvkfl::rest {
namespace {

TEST(RestResponse, IsSuccessfulOnlyForTheSuccessCodes) {
  const std::pair<int32_t, bool> cases[] = {{200, true},  {204, true},  {208, true},  {226, true},
                                            {0, false},   {199, false}, {209, false}, {225, false},
                                            {227, false}, {299, false}, {304, false}, {-200, false}};
  for (const auto& [code, expected] : cases) {
    Response response;
    response.statusCode = code;
    EXPECT_EQ(ResponseEx::IsSuccessful(response), expected) << code;
  }
}

TEST(RestResponse, ErrorTexts) {
  Response none;
  none.url = "u";
  none.reason = "No Response";
  none.text = "ignored";
  EXPECT_EQ(ResponseEx::Error(none), "Request failed with response 0 : No Response to 'u'. Response text: No response");

  Response notFound;
  notFound.statusCode = 404;
  notFound.reason = "Not Found";
  notFound.url = "https://h/x";
  EXPECT_EQ(ResponseEx::Error(notFound),
            "Request failed with response 404 : Not Found to 'https://h/x'. Response text: ");
  notFound.text = "body";
  EXPECT_EQ(ResponseEx::Error(notFound),
            "Request failed with response 404 : Not Found to 'https://h/x'. Response text: body");

  EXPECT_EQ(ResponseEx::SystemError(Response{}), "Request failed with system error 0 :  to ''.");
  Response failed;
  failed.systemErrorCode = 4294967295u;
  failed.systemErrorMessage = "Response exceeds maximum size";
  failed.url = "u";
  EXPECT_EQ(ResponseEx::SystemError(failed),
            "Request failed with system error 4294967295 : Response exceeds maximum size to 'u'.");
}

TEST(RestResponse, StatusTexts) {
  const std::pair<int, const char*> cases[] = {
      {0, "No Response"},
      {200, "OK"},
      {203, "Non Authoritative Information"},
      {208, "Alread Reported"},
      {226, "IM Used"},
      {307, "TemporaryRedirect"},
      {413, "Payload Too Large"},
      {418, "I'm a Teapot"},
      {451, "Unavaliable For Legal Reasons"},
      {599, "Network Connect Timeout Error"},
      {306, "Unkown Status"},
      {-1, "Unkown Status"},
      {600, "Unkown Status"},
      {209, "Unkown Status"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(detail::GetStatusText(code), text) << code;
}

}  // namespace
}  // namespace mvkfl::rest
