#pragma once

// Command-line flags in the platform's usual style: -name value, -name=value, one or two dashes;
// parsing stops at the first non-flag argument or after "--". A bad command line prints one error
// line and the usage text to standard error and ends the process with status 2; -h / -help print
// the usage text and end it with status 0.

#include <cstdint>
#include <string>
#include <vector>

namespace kivo::base {

class FlagSet {
 public:
  explicit FlagSet(std::string programName);

  // The defaults shown in the usage text are the values the targets hold now.
  void String(std::string name, std::string* target, std::string help);
  void Bool(std::string name, bool* target, std::string help);
  void Int(std::string name, std::int64_t* target, std::string help);

  enum class Outcome { kOk, kHelp, kError };
  struct ParseResult {
    Outcome outcome = Outcome::kOk;
    std::string output;                  // what goes to standard error (error line and/or usage)
    std::vector<std::string> remaining;  // arguments after the flags
  };
  // Parses args (without the program name) and sets the targets; never ends the process.
  ParseResult Parse(const std::vector<std::string>& args);
  // Parses argv[1..], writes any output to standard error and ends the process on help (0) or
  // error (2). Returns the remaining arguments.
  std::vector<std::string> ParseOrExit(int argc, char** argv);

  std::string Usage() const;

 private:
  enum class Type { kString, kBool, kInt };
  struct Flag {
    std::string name;
    Type type;
    void* target;
    std::string help;
    std::string defaultText;  // as shown in the usage text; empty when the zero value
  };
  Flag* find(const std::string& name);
  std::string set(Flag& flag, const std::string& value, bool hasValue);

  std::string program_;
  std::vector<Flag> flags_;
};

}  // namespace kivo::base
