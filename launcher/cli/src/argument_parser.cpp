#include "argument_parser.h"

#include "constants.h"

#include <algorithm>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace mvkcli::detail {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Skips a run of digits; returns how many there were.
size_t Digits(std::string_view s, size_t& pos) {
  size_t start = pos;
  while (pos < s.size() && IsDigit(s[pos])) ++pos;
  return pos - start;
}

// A decimal literal: digits with an optional fraction and exponent, or a fraction alone
// ("5", "0.5", ".5", "5.", "1e-3"), so that negative-number-like values are not options.
bool IsDecimalLiteral(std::string_view s) {
  size_t pos = 0;
  size_t whole = Digits(s, pos);
  size_t fraction = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    fraction = Digits(s, pos);
  }
  // A lone "." has no digit on either side and is no number.
  if (whole == 0 && fraction == 0) return false;
  if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
    ++pos;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) ++pos;
    // An exponent needs digits: "1e-3" passes, "1e" does not, so "/1e" counts as an option.
    if (Digits(s, pos) == 0) return false;
  }
  return pos == s.size();
}

}  // namespace

bool IsOption(std::string_view word) {
  if (word.empty() || PrefixChars.find(word.front()) == std::string_view::npos) return false;
  // Only one prefix character is removed, so "//5" leaves "/5", which is no number, and is an
  // option.
  word.remove_prefix(1);
  return !word.empty() && !IsDecimalLiteral(word);
}

ArgumentParser::ArgumentParser(std::string programName, std::string version, bool exitOnHelp,
                               std::ostream& out)
    : programName_(std::move(programName)), version_(std::move(version)), exitOnHelp_(exitOnHelp), out_(out) {}

void ArgumentParser::AddDescription(std::string description) { description_ = std::move(description); }

void ArgumentParser::AddOption(std::string shortName, std::string longName, std::string help) {
  Add(std::move(shortName), std::move(longName), std::move(help), Kind::Value);
}

void ArgumentParser::AddFlag(std::string shortName, std::string longName, std::string help) {
  Add(std::move(shortName), std::move(longName), std::move(help), Kind::Flag);
}

void ArgumentParser::AddHelp(std::string shortName, std::string longName, std::string help) {
  Add(std::move(shortName), std::move(longName), std::move(help), Kind::Help);
}

void ArgumentParser::Add(std::string shortName, std::string longName, std::string help, Kind kind) {
  for (const auto* name : {&shortName, &longName}) {
    // Parse looks up only words that pass IsOption, so a name failing it could never be matched.
    // Repeats are looked for among the options added earlier.
    if (!IsOption(*name) || Find(*name) != nullptr) {
      throw std::logic_error("Invalid or repeated option name: " + *name);
    }
  }
  Option option{{std::move(shortName), std::move(longName)}, std::move(help), kind, false, std::nullopt};
  // Shortest name first, as the help shows them.
  std::stable_sort(option.names.begin(), option.names.end(),
                   [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
  // Growing the vector may move its elements, so a pointer from Find holds only until the next
  // Add.
  options_.push_back(std::move(option));
}

// Only the pointer is kept; the subparser has to outlive this parser's use of it.
void ArgumentParser::AddSubparser(ArgumentParser& subparser) { subparsers_.push_back(&subparser); }

ArgumentParser::Option* ArgumentParser::Find(std::string_view name) {
  return const_cast<Option*>(std::as_const(*this).Find(name));
}

const ArgumentParser::Option* ArgumentParser::Find(std::string_view name) const {
  for (const auto& option : options_) {
    if (std::find(option.names.begin(), option.names.end(), name) != option.names.end()) return &option;
  }
  return nullptr;
}

void ArgumentParser::Parse(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return;
  ParseWords({arguments.begin() + 1, arguments.end()});
}

void ArgumentParser::ParseWords(std::vector<std::string> words) {
  for (size_t i = 0; i < words.size(); ++i) {
    std::string word = words[i];
    // "/name=value" splits only when "/name" is one of this parser's options; anything else,
    // "/name=" of an unknown option included, stays one word.
    std::optional<std::string> joined;
    const size_t assign = word.find(AssignChar);
    if (assign != std::string::npos && Find(word) == nullptr && PrefixChars.find(word.front()) != std::string_view::npos &&
        Find(std::string_view(word).substr(0, assign)) != nullptr) {
      joined = word.substr(assign + 1);
      word.resize(assign);
    }
    if (!IsOption(word)) {
      for (auto* subparser : subparsers_) {
        if (subparser->ProgramName() == word) {
          usedSubparser_ = subparser;
          subparser->ParseWords({words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end()});
          return;
        }
      }
      throw std::runtime_error("Unexpected argument '" + word + "'");
    }
    Option* option = Find(word);
    if (option == nullptr) throw std::runtime_error("Unknown argument: " + word);
    if (option->used) throw std::runtime_error("Duplicate argument " + word);
    option->used = true;
    if (joined && option->kind != Kind::Value) {
      // A flag takes no value: what followed "=" is read as the next word.
      words.insert(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, *joined);
      joined.reset();
    }
    switch (option->kind) {
      case Kind::Value:
        if (joined) {
          option->value = std::move(*joined);
          break;
        }
        if (i + 1 == words.size() || IsOption(words[i + 1])) {
          throw std::runtime_error("Too few arguments for '" + word + "'.");
        }
        option->value = words[++i];
        break;
      case Kind::Flag:
        break;
      case Kind::Help:
        out_ << Help();
        out_.flush();
        if (exitOnHelp_) {
          exitRequested_ = true;
          return;
        }
        break;
    }
  }
}

bool ArgumentParser::IsUsed(std::string_view name) const {
  const Option* option = Find(name);
  if (option == nullptr) throw std::logic_error("No such option: " + std::string(name));
  return option->used;
}

bool ArgumentParser::IsSubcommandUsed(std::string_view name) const {
  return usedSubparser_ != nullptr && usedSubparser_->ProgramName() == name;
}

std::optional<std::string> ArgumentParser::Present(std::string_view name) const {
  const Option* option = Find(name);
  if (option == nullptr || option->kind != Kind::Value) {
    throw std::logic_error("No such option with a value: " + std::string(name));
  }
  // nullopt means not given; an option given as "/s=" holds an empty string.
  return option->value;
}

bool ArgumentParser::Flag(std::string_view name) const {
  const Option* option = Find(name);
  if (option == nullptr || option->kind != Kind::Flag) {
    throw std::logic_error("No such flag: " + std::string(name));
  }
  return option->used;
}

std::string ArgumentParser::Help() const {
  std::ostringstream text;
  text << "Usage: " << programName_;
  for (const auto& option : options_) {
    text << " [" << option.names.front();
    if (option.kind == Kind::Value) text << " VALUE";
    text << ']';
  }
  if (!subparsers_.empty()) {
    text << " {";
    for (size_t i = 0; i < subparsers_.size(); ++i) text << (i ? "," : "") << subparsers_[i]->ProgramName();
    text << '}';
  }
  text << "\n\n";
  if (!description_.empty()) text << description_ << "\n\n";

  std::vector<std::pair<std::string, std::string>> rows;
  size_t width = 0;
  for (const auto& option : options_) {
    std::string names = option.names[0] + ", " + option.names[1];
    if (option.kind == Kind::Value) names += " VALUE";
    width = std::max(width, names.size());
    rows.emplace_back(std::move(names), option.help);
  }
  // width must cover the sub-command names before row runs, as row subtracts in size_t and a
  // longer name would wrap around. With width 20, a 14-character name gets 9 spaces.
  for (const auto* subparser : subparsers_) width = std::max(width, subparser->ProgramName().size());
  auto row = [&](const std::string& left, const std::string& right) {
    text << "  " << left << std::string(width - left.size() + 3, ' ') << right << '\n';
  };
  text << "Optional arguments:\n";
  for (const auto& [names, help] : rows) row(names, help);
  if (!subparsers_.empty()) {
    text << "\nSubcommands:\n";
    for (const auto* subparser : subparsers_) row(subparser->ProgramName(), subparser->Description());
  }
  return text.str();
}

}  // namespace mvkcli::detail
