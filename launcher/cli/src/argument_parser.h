// A small command-line parser with sub-commands, "/" options and "=" assignment.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mvkcli::detail {

inline constexpr char AssignChar = '=';

// True when the word is an option name: it starts with a prefix character and is neither the
// prefix alone nor the prefix followed by a number (so "/5" stays a value).
bool IsOption(std::string_view word);

class ArgumentParser {
 public:
  // exitOnHelp: after printing its help the parser stops and reports ExitRequested(), which the
  // program turns into exit code 0; otherwise parsing goes on and the caller sees IsUsed(help).
  ArgumentParser(std::string programName, std::string version, bool exitOnHelp, std::ostream& out);
  ArgumentParser(const ArgumentParser&) = delete;
  ArgumentParser& operator=(const ArgumentParser&) = delete;

  void AddDescription(std::string description);
  // An option that takes one value (/s VALUE or /s=VALUE).
  void AddOption(std::string shortName, std::string longName, std::string help);
  // An option without value, false unless given.
  void AddFlag(std::string shortName, std::string longName, std::string help);
  // The option that prints this parser's help.
  void AddHelp(std::string shortName, std::string longName, std::string help);
  // Sub-commands are named after their parser's program name and listed in the order added.
  void AddSubparser(ArgumentParser& subparser);

  // arguments[0] is the program name. Throws std::runtime_error on a parse error.
  void Parse(const std::vector<std::string>& arguments);

  const std::string& ProgramName() const { return programName_; }
  const std::string& Description() const { return description_; }
  const std::string& Version() const { return version_; }
  bool ExitRequested() const { return exitRequested_; }
  bool IsUsed(std::string_view name) const;
  bool IsSubcommandUsed(std::string_view name) const;
  std::optional<std::string> Present(std::string_view name) const;
  bool Flag(std::string_view name) const;
  std::string Help() const;

 private:
  enum class Kind { Value, Flag, Help };
  struct Option {
    std::vector<std::string> names;
    std::string help;
    Kind kind;
    bool used = false;
    std::optional<std::string> value;
  };

  void Add(std::string shortName, std::string longName, std::string help, Kind kind);
  Option* Find(std::string_view name);
  const Option* Find(std::string_view name) const;
  // The words after the program's or subcommand's name, as given: each parser splits "/name=value"
  // by its own options, so a value joined with "=" is taken whole and never read as an option.
  void ParseWords(std::vector<std::string> words);

  std::string programName_;
  std::string version_;
  std::string description_;
  bool exitOnHelp_;
  std::ostream& out_;
  std::vector<Option> options_;
  std::vector<ArgumentParser*> subparsers_;
  const ArgumentParser* usedSubparser_ = nullptr;
  bool exitRequested_ = false;
};

}  // namespace mvkcli::detail
