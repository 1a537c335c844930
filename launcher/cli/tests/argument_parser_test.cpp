#include "argument_parser.h"
#include "constants.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using mvkcli::detail::ArgumentParser;
using mvkcli::detail::IsOption;

// A word is an option if it starts with the slash and the rest is neither empty nor a number.
TEST(ArgumentParser, WhatCountsAsAnOption) {
  struct Case {
    const char* word;
    bool option;
  };
  // Decimals and exponents count as numbers, so "/1e-3" can be a value, while "/5a", "/e5" and
  // "/." are not complete numbers and count as options. A dash is no prefix here.
  for (const Case& c : std::vector<Case>{{"/s", true},
                                         {"/secret", true},
                                         {"/x=1", true},
                                         {"/", false},
                                         {"/5", false},
                                         {"/0.5", false},
                                         {"/.5", false},
                                         {"/1e-3", false},
                                         {"/5a", true},
                                         {"/e5", true},
                                         {"/.", true},
                                         {"-s", false},
                                         {"--secret", false},
                                         {"", false},
                                         {"status", false}}) {
    EXPECT_EQ(IsOption(c.word), c.option) << c.word;
  }
}

namespace {

// A tree shaped like the program's: help everywhere, a value option, two flags, two values.
struct Tree {
  // Declared first because the parsers below are given this stream; members are constructed in the
  // order of declaration.
  std::ostringstream out;
  ArgumentParser top{"prog.exe", "1.0", true, out};
  ArgumentParser deregister{"deregister", "1.0", false, out};
  ArgumentParser update{"update", "1.0", false, out};
  ArgumentParser log{"log", "1.0", false, out};

  Tree() {
    for (auto* p : {&top, &deregister, &update, &log}) p->AddHelp("/h", "/help", "shows help");
    deregister.AddDescription("Deregister it.");
    deregister.AddOption("/s", "/secret", "The secret.");
    update.AddDescription("Update it.");
    update.AddFlag("/s", "/settings", "Settings.");
    // The long name is passed first on purpose: HelpTexts expects the shorter one to be listed
    // first all the same.
    update.AddFlag("/featurePack", "/f", "Feature pack.");
    log.AddOption("/c", "/component", "Component.");
    log.AddOption("/l", "/level", "Level.");
    // The sub-parsers are queried directly after a parse, so top must fill these very objects
    // rather than copies.
    for (auto* p : {&deregister, &update, &log}) top.AddSubparser(*p);
  }

  void Parse(std::vector<std::string> words) {
    // The parser expects the program name as the first word, as in argv.
    words.insert(words.begin(), "prog.exe");
    top.Parse(words);
  }
};

}  // namespace

TEST(ArgumentParser, ValuesAndFlags) {
  struct Case {
    std::vector<std::string> words;
    std::optional<std::string> secret;
  };
  for (const Case& c : std::vector<Case>{
           {{"deregister"}, std::nullopt},
           {{"deregister", "/s", "x"}, "x"},
           {{"deregister", "/secret", "x y"}, "x y"},
           {{"deregister", "/secret="}, ""},
           {{"deregister", "/secret=a=b"}, "a=b"},
           {{"deregister", "/s=v"}, "v"},
           {{"deregister", "/secret", "/"}, "/"},
           {{"deregister", "/secret", "/5"}, "/5"},
           {{"deregister", "/secret", "-s"}, "-s"},
           {{"deregister", "/secret", ""}, ""},
           // A value joined with "=" is taken whole, whatever it starts with.
           {{"deregister", "/s=/abc"}, "/abc"},
           {{"deregister", "/secret=/tmp/file.json"}, "/tmp/file.json"},
           {{"deregister", "/s=/s"}, "/s"},
           {{"deregister", "/s=-x"}, "-x"},
           {{"deregister", "/s=/h"}, "/h"},
           {{"deregister", "/s=update"}, "update"},
       }) {
    Tree t;
    t.Parse(c.words);
    EXPECT_TRUE(t.top.IsSubcommandUsed("deregister"));
    EXPECT_FALSE(t.top.IsSubcommandUsed("update"));
    EXPECT_EQ(t.deregister.Present("/secret"), c.secret) << c.words.back();
    EXPECT_EQ(t.deregister.Present("/s"), c.secret);
    EXPECT_EQ(t.out.str(), "");
  }

  Tree t;
  t.Parse({"update", "/f", "/s"});
  EXPECT_TRUE(t.update.Flag("/settings"));
  EXPECT_TRUE(t.update.Flag("/featurePack"));
  Tree alone;
  alone.Parse({"update"});
  EXPECT_FALSE(alone.update.Flag("/settings"));
  EXPECT_FALSE(alone.update.Flag("/f"));

  Tree both;
  both.Parse({"log", "/level", "debug", "/c=vexa"});
  EXPECT_EQ(both.log.Present("/component"), "vexa");
  EXPECT_EQ(both.log.Present("/l"), "debug");
  Tree joined;
  joined.Parse({"log", "/c=/l", "/l", "debug"});
  EXPECT_EQ(joined.log.Present("/component"), "/l");
  EXPECT_EQ(joined.log.Present("/l"), "debug");
}

TEST(ArgumentParser, ParseErrors) {
  // The list covers unknown or wrongly cased commands, missing values, unknown options, stray
  // words and repeats. A repeat is an error even under the other name, as with "/s a /secret b".
  // In "/c /l debug" the word "/l" is an option and so cannot be the value of "/c". "/s
  // deregister" fails because the top level has no such option.
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"statuss"},
           {"Deregister"},
           {"deregister", "/secret"},
           {"deregister", "/secret", "/s"},
           {"deregister", "/x"},
           {"deregister", "/x=1"},
           {"deregister", "/secrets=1"},
           {"deregister", "extra"},
           {"deregister", "-s", "x"},
           {"deregister", "/s", "a", "/secret", "b"},
           {"deregister", "/s", "a", "/s", "b"},
           {"update", "/s", "/settings"},
           {"update", "/settings=1"},
           {"update", "/f", "/f"},
           {"log", "/c", "/l", "debug"},
           {"/s", "deregister"},
           {"deregister", "update"},
       }) {
    Tree t;
    std::string joined;
    for (const auto& w : words) joined += w + " ";
    EXPECT_THROW(t.Parse(words), std::runtime_error) << joined;
  }
}

TEST(ArgumentParser, HelpStopsTopLevelButNotSubcommand) {
  for (const char* name : {"/h", "/help"}) {
    Tree t;
    // Parsing stops at the top-level help: the bad word after it is never seen.
    t.Parse({name, "statuss"});
    EXPECT_TRUE(t.top.ExitRequested());
    // Exactly the help text is printed, once and with nothing after it.
    EXPECT_EQ(t.out.str(), t.top.Help());
  }

  Tree sub;
  // Help within a sub-command prints its text, but parsing goes on: the secret after it is still
  // read and the top level does not ask to exit. The caller has to look at IsUsed to notice the
  // help.
  sub.Parse({"deregister", "/help", "/s", "x"});
  EXPECT_FALSE(sub.top.ExitRequested());
  EXPECT_TRUE(sub.top.IsSubcommandUsed("deregister"));
  EXPECT_TRUE(sub.deregister.IsUsed("/h"));
  EXPECT_EQ(sub.deregister.Present("/secret"), "x");
  EXPECT_EQ(sub.out.str(), sub.deregister.Help());

  // A bad word before the help is still an error.
  Tree bad;
  EXPECT_THROW(bad.Parse({"statuss", "/help"}), std::runtime_error);
  EXPECT_EQ(bad.out.str(), "");

  Tree none;
  // A command line with only the program name is no parse error; it just leaves no sub-command
  // used.
  none.Parse({});
  EXPECT_FALSE(none.top.ExitRequested());
  EXPECT_FALSE(none.top.IsSubcommandUsed("deregister"));
  EXPECT_EQ(none.out.str(), "");
}

TEST(ArgumentParser, HelpTexts) {
  Tree t;
  std::string top = t.top.Help();
  // Sub-commands in the order added, each with its description.
  auto d = top.find("deregister   Deregister it.");
  auto u = top.find("update       Update it.");
  auto l = top.find("log");
  ASSERT_NE(d, std::string::npos) << top;
  ASSERT_NE(u, std::string::npos) << top;
  EXPECT_LT(d, u);
  // Searched from u onwards, so that an earlier "log" elsewhere in the text cannot satisfy the
  // order check.
  EXPECT_LT(u, top.find("log", u));
  EXPECT_NE(l, std::string::npos);
  EXPECT_NE(top.find("/h, /help"), std::string::npos);

  std::string sub = t.update.Help();
  EXPECT_EQ(sub.find("Usage: update"), 0u) << sub;
  EXPECT_NE(sub.find("Update it."), std::string::npos);
  EXPECT_NE(sub.find("/s, /settings"), std::string::npos);
  EXPECT_NE(sub.find("/f, /featurePack"), std::string::npos) << "shortest name first";
  // An option that takes a value shows VALUE after its names.
  EXPECT_NE(t.deregister.Help().find("/s, /secret VALUE"), std::string::npos);
}

TEST(ArgumentParser, RefusesBadOptionNames) {
  std::ostringstream out;
  ArgumentParser p("p", "1", false, out);
  p.AddOption("/s", "/secret", "");
  // The short name is already taken by the secret option; one clashing name is enough to refuse.
  EXPECT_THROW(p.AddFlag("/s", "/settings", ""), std::logic_error);
  // One name without the slash prefix is refused even though the other is well formed.
  EXPECT_THROW(p.AddFlag("-x", "/xx", ""), std::logic_error);
  EXPECT_THROW(p.Present("/nope"), std::logic_error);
  // Flag accepts only names added with AddFlag, and this one takes a value.
  EXPECT_THROW(p.Flag("/secret"), std::logic_error);
}
