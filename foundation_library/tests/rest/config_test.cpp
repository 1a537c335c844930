/*
 * Checks how a request configuration is put together from typed options. The constructor takes
 * options in whatever order they come and Set changes one later; in both cases the type of the
 * argument decides which field is filled, and a new value replaces the old one. Further tests
 * cover the case-blind ordering of header names and the content of multipart parts. No request is
 * sent here.
 */
#include <gtest/gtest.h>
#include <mvkfl/rest/config.h>

#include <type_traits>
#include <variant>

namespace mvkfl::rest {
namespace {

// Zero, empty or null marks an option that was not given.
TEST(RestConfig, DefaultIsEmpty) {
  const Config config;
  EXPECT_EQ(config.requestType.value, 0);
  EXPECT_TRUE(config.bearer.value.empty());
  EXPECT_TRUE(config.body.value.empty());
  EXPECT_TRUE(config.contentType.value.empty());
  EXPECT_TRUE(config.headers.empty());
  EXPECT_TRUE(config.multipart.empty());
  EXPECT_TRUE(config.parameters.parameters.empty());
  EXPECT_TRUE(detail::IsEmpty(config.url));
  EXPECT_FALSE(config.logCallback);
  EXPECT_FALSE(config.readCallback);
  EXPECT_FALSE(config.dataCallback);
  EXPECT_EQ(config.cancellationToken, nullptr);
  EXPECT_EQ(config.heartbeatInterval.seconds, 0);
  EXPECT_EQ(config.connectTimeout.seconds, 0);
  EXPECT_EQ(config.requestTimeout.seconds, 0);
  EXPECT_EQ(config.maxDownloadBytes.bytes, 0u);
}

// Body is given twice with other options in between, so the second must win wherever it stands.
// The three callbacks differ only in their signatures, which is why each is wrapped in its full
// std::function type.
TEST(RestConfig, ConstructorSetsEachOptionByTypeAndLaterWins) {
  CancellationTokenSource source;
  int logged = 0;
  const Config config(Body("first"), ContentType("application/json"), Body(std::string("second")), Bearer("token"),
                      RequestType{1}, HeartbeatInterval{5}, ConnectTimeout{6}, RequestTimeout{7}, MaxDownloadBytes{8},
                      Url("https://h/p"), source.GetToken(),
                      std::function<void(int, const std::string&)>([&](int, const std::string&) { ++logged; }),
                      std::function<bool(const std::string&)>([](const std::string&) { return true; }),
                      std::function<bool(char*, size_t&)>([](char*, size_t&) { return false; }), Parameters{{"a", "1"}},
                      Multipart{Part(Text("x"), "n", "")});
  EXPECT_EQ(config.body.value, "second");
  EXPECT_EQ(config.contentType.value, "application/json");
  EXPECT_EQ(config.bearer.value, "token");
  EXPECT_EQ(config.requestType.value, 1);
  EXPECT_EQ(config.heartbeatInterval.seconds, 5);
  EXPECT_EQ(config.connectTimeout.seconds, 6);
  EXPECT_EQ(config.requestTimeout.seconds, 7);
  EXPECT_EQ(config.maxDownloadBytes.bytes, 8u);
  EXPECT_EQ(config.url.host, "h");
  EXPECT_EQ(config.cancellationToken, source.GetToken());
  // The lambda holds a reference to logged, so the count shows that the stored callback is the one
  // passed in.
  config.logCallback(0, "x");
  EXPECT_EQ(logged, 1);
  EXPECT_TRUE(config.dataCallback("x"));
  EXPECT_TRUE(config.readCallback);
  ASSERT_EQ(config.parameters.parameters.size(), 1u);
  ASSERT_EQ(config.multipart.parts.size(), 1u);

  // Copies are independent of the original.
  Config copy(config);
  // Changing the copy must leave the original's body at "second".
  copy.Set(Body("third"));
  EXPECT_EQ(config.body.value, "second");
  EXPECT_EQ(copy.url.url, "https://h/p");
}

TEST(RestConfig, SetReplacesRatherThanMerges) {
  Config config(Parameters{{"a", "1"}}, std::map<std::string, std::string, detail::CaseInsensitiveCompare>{{"X", "1"}});
  // An empty set of parameters clears the earlier ones instead of adding nothing to them.
  config.Set(Parameters{});
  EXPECT_TRUE(config.parameters.parameters.empty());
  config.Set(std::map<std::string, std::string, detail::CaseInsensitiveCompare>{{"Y", "2"}});
  EXPECT_EQ(config.headers.size(), 1u);
  EXPECT_EQ(config.headers.count("X"), 0u);
  // The argument is the very field being set, so this assignment to itself must not lose the
  // entries.
  config.Set(config.headers);
  // Stored as "Y" and found as "y", because the map compares names without regard to case.
  EXPECT_EQ(config.headers.at("y"), "2");

  // A non-const Config is copied, not taken as an option by the variadic constructor.
  Config copy(config);
  EXPECT_EQ(copy.headers.at("Y"), "2");
}

TEST(RestConfig, HeaderKeysIgnoreCase) {
  std::map<std::string, std::string, detail::CaseInsensitiveCompare> headers{{"content-type", "a"}};
  EXPECT_EQ(headers.at("Content-Type"), "a");
  // Finds the entry stored in lower case and overwrites it, so the map does not grow.
  headers["CONTENT-TYPE"] = "b";
  EXPECT_EQ(headers.size(), 1u);
  const detail::CaseInsensitiveCompare less;
  // When one name is the beginning of the other, the shorter one sorts first.
  EXPECT_TRUE(less("ab", "abc"));
  EXPECT_FALSE(less("abc", "AB"));
  // Byte order would put "B" before "a".
  EXPECT_TRUE(less("a", "B"));
  // Checked in both directions because std::map needs a strict order: two names may not each come
  // before the other.
  EXPECT_FALSE(less("B", "a"));
}

TEST(RestConfig, OptionTypesAreDistinctAndPartsKeepTheirContent) {
  // Option types must not be aliases of one string type, or the constructor could not tell a token
  // from a body.
  static_assert(!std::is_same_v<Bearer, Body>);
  static_assert(std::is_polymorphic_v<Body> && std::has_virtual_destructor_v<ContentType>);
  const Part fromPointer(Text("abc"), "n", "t");
  const Part fromString(Text(std::string("abc")), "n", "t");
  EXPECT_EQ(std::get<Text>(fromPointer.content).text, std::get<Text>(fromString.content).text);
  // The variant holds File at index 0 and Text at index 1.
  EXPECT_EQ(fromPointer.content.index(), 1u);

  const Part file(File("f.txt",
                       [](char*, size_t& n) {
                         n = 0;
                         return false;
                       }),
                  "upload", "x/y");
  // Stops the test on a mismatch, since std::get would throw for the wrong alternative.
  ASSERT_EQ(file.content.index(), 0u);
  EXPECT_EQ(std::get<File>(file.content).filename, "f.txt");
  EXPECT_EQ(file.name, "upload");
  EXPECT_EQ(file.contentType, "x/y");

  const Parameters parameters{{"b", "2"}, {"a", "1"}};
  // Parameters stay in the order given and are not sorted by key, so "b" remains in front of "a".
  EXPECT_EQ(parameters.parameters.front().first, "b");
  EXPECT_FALSE(Multipart{fromPointer}.empty());
}

}  // namespace
}  // namespace mvkfl::rest
