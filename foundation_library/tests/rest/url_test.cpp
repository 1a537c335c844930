#include <gtest/gtest.h>
#include <mvkfl/rest/url.h>

#include <stdexcept>
#include <string>

#include "../../src/rest/types/proxy_address.h"
#include <mvktest/error_of.h>

namespace mvkfl::rest {
namespace {

using mvktest::ErrorOf;

struct UrlCase {
  std::string text, scheme, user, password, host, port, path, query, fragment;
};

TEST(RestUrl, SplitsAcceptedUrls) {
  const UrlCase cases[] = {
      {"https://h/a/b?x=1&y=2#f", "https", "", "", "h", "", "/a/b", "x=1&y=2", "f"},
      {"http://h", "http", "", "", "h", "", "", "", ""},
      {"//h/p", "", "", "", "h", "", "/p", "", ""},
      {"https://me:secret@h:443/", "https", "me", "secret", "h", "443", "/", "", ""},
      {"http://name@h", "http", "", "name", "h", "", "", "", ""},
      {"http://a@b:pw@h/", "http", "a@b", "pw", "h", "", "/", "", ""},
      {"https://[::1]:8443/a", "https", "", "", "[::1]", "8443", "/a", "", ""},
      {"http://[fe80::1:2%eth0]/", "http", "", "", "[fe80::1:2%eth0]", "", "/", "", ""},
      {"http://[2001:db8::7]/", "http", "", "", "[2001:db8::7]", "", "/", "", ""},
      {"http://[::ffff:192.168.0.1]:80", "http", "", "", "[::ffff:192.168.0.1]", "80", "", "", ""},
      {"http://h#f?not-a-query", "http", "", "", "h", "", "", "", "f?not-a-query"},
      {"http://h?q#", "http", "", "", "h", "", "", "q", ""},
      {"http://10.0.0.1:8080?a=b/c", "http", "", "", "10.0.0.1", "8080", "", "a=b/c", ""},
  };
  for (const UrlCase& c : cases) {
    const Url url(c.text);
    EXPECT_EQ(url.url, c.text);
    EXPECT_EQ(url.scheme, c.scheme) << c.text;
    EXPECT_EQ(url.user, c.user) << c.text;
    EXPECT_EQ(url.password, c.password) << c.text;
    EXPECT_EQ(url.host, c.host) << c.text;
    EXPECT_EQ(url.port, c.port) << c.text;
    EXPECT_EQ(url.path, c.path) << c.text;
    EXPECT_EQ(url.query, c.query) << c.text;
    EXPECT_EQ(url.fragment, c.fragment) << c.text;
  }
}

TEST(RestUrl, RejectsWithTheReason) {
  const std::pair<std::string, std::string> cases[] = {
      {"h/p", "Url was not recognized: 'h/p'"},
      {"file:///x", "Url was not recognized: 'file:///x'"},
      {"http:/h", "Url was not recognized: 'http:/h'"},
      {"", "Url was not recognized: ''"},
      {"http://h:port/", "Url was not recognized: 'http://h:port/'. Authority was not recognized: 'h:port'"},
      {"http://[fe80::1%eth0]/",
       "Url was not recognized: 'http://[fe80::1%eth0]/'. Authority was not recognized: '[fe80::1%eth0]'"},
      {"http://[1:2:3:4:5:6:7:8:9]/",
       "Url was not recognized: 'http://[1:2:3:4:5:6:7:8:9]/'. Authority was not recognized: "
       "'[1:2:3:4:5:6:7:8:9]'"},
      {"http://a:b/", "Url was not recognized: 'http://a:b/'. Authority was not recognized: 'a:b'"},
      {"http://h a/", "Url was not recognized, it contains whitespace: 'http://h a/'"},
      {"http://h/\n", "Url was not recognized, it contains whitespace: 'http://h/\n'"},
      {"http://h/\t?", "Url was not recognized, it contains whitespace: 'http://h/\t?'"},
      // User information never appears: it may hold a password.
      {"http://u:secret@h:port/",
       "Url was not recognized: 'http://***@h:port/'. Authority was not recognized: '***@h:port'"},
      {"http://u:se cret@h/", "Url was not recognized, it contains whitespace: 'http://***@h/'"},
      {"http://u:pw@/x", "Url was not recognized: 'http://***@/x'. Authority was not recognized: '***@'"},
      // A '/' in the password ends the authority inside the user information.
      {"http://u:SE/CRET@h/", "Url was not recognized: 'http://***@h/'. Authority was not recognized: '***'"},
  };
  for (const auto& [text, message] : cases)
    EXPECT_EQ(ErrorOf<std::runtime_error>([&, &url = text] { Url{url}; }), message) << text;
  EXPECT_EQ(ErrorOf<std::runtime_error>([] { detail::ProxyAddress{"u:secret@h:x"}; }),
            "Proxy url was not recognized: '***@h:x'. Authority was not recognized: '***@h:x'");
  EXPECT_EQ(ErrorOf<std::runtime_error>([] { detail::ProxyAddress{"http://u:secret@h/x"}; }),
            "Proxy url was not recognized: 'http://***@h/x'");
}

TEST(RestUrl, HideUserInfo) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://u:p@h:1/a@b?c@d#e@f", "https://***@f"},
      {"https://a@b@h/", "https://***@h/"},
      {"u:p@proxy:8080", "***@proxy:8080"},
      {"//u@h", "//***@h"},
      // Whatever the password holds; a '@' after a path cannot be told from one that ends a
      // password holding '/', so it hides what stands before it too.
      {"https://u:pa/ss@h/x@y", "https://***@y"},
      {"https://u:pa/ss@h/x", "https://***@h/x"},
      {"https://u:pa?ss@h:8/x?q", "https://***@h:8/x?q"},
      {"https://u:pa#ss@h#f", "https://***@h#f"},
      {"https://u:p@ss/w@h/x", "https://***@h/x"},
      {"http://u:a/b@c?d#e@h/p", "http://***@h/p"},
      {"https://h/path@x", "https://***@x"},
      {"https://h/path", "https://h/path"},
      {"", ""},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(detail::HideUserInfo(text), shown) << text;
}

TEST(RestUrl, LongInputNeitherCrashesNorLoses) {
  // The whole-URL split must cope with long queries; an over-long authority is refused.
  const std::string query(1 << 20, 'q');
  const Url url("https://h/p?" + query);
  EXPECT_EQ(url.query, query);
  const std::string host(1 << 20, 'h');
  EXPECT_EQ(
      ErrorOf<std::runtime_error>([&] { Url{"https://" + host}; }).rfind("Url was not recognized: 'https://hhh", 0),
      0u);
  EXPECT_EQ(
      ErrorOf<std::runtime_error>([&] { detail::ProxyAddress{host}; }).rfind("Proxy url was not recognized: 'hhh", 0),
      0u);
  EXPECT_EQ(Url("https://" + std::string(1000, 'h')).host.size(), 1000u);
}

TEST(RestUrl, Authority) {
  const Authority full("u:p@[::]:1");
  EXPECT_EQ(full.user, "u");
  EXPECT_EQ(full.password, "p");
  EXPECT_EQ(full.host, "[::]");
  EXPECT_EQ(full.port, "1");
  EXPECT_EQ(ErrorOf<std::runtime_error>([] { Authority{"h/"}; }), "Authority was not recognized: 'h/'");
}

TEST(RestUrl, ProxyAddress) {
  const detail::ProxyAddress bare("h:8080");
  EXPECT_EQ(bare.scheme, "http");
  EXPECT_EQ(bare.url, "http://h:8080");
  EXPECT_EQ(bare.host, "h");
  EXPECT_EQ(bare.port, "8080");

  const detail::ProxyAddress full("https://u:p@proxy:3128");
  EXPECT_EQ(full.url, "https://u:p@proxy:3128");
  EXPECT_EQ(full.scheme, "https");
  EXPECT_EQ(full.user, "u");
  EXPECT_EQ(full.password, "p");
  EXPECT_EQ(full.host, "proxy");
  EXPECT_EQ(full.port, "3128");

  EXPECT_TRUE(detail::ProxyAddress().url.empty());
  EXPECT_EQ(ErrorOf<std::runtime_error>([] { detail::ProxyAddress{"h:8080/"}; }),
            "Proxy url was not recognized: 'h:8080/'");
  EXPECT_EQ(ErrorOf<std::runtime_error>([] { detail::ProxyAddress{"h:x"}; }),
            "Proxy url was not recognized: 'h:x'. Authority was not recognized: 'h:x'");
}

}  // namespace
}  // namespace mvkfl::rest
