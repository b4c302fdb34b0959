/*
 * Parses command lines against a list of registered flags and writes the parsed values straight
 * into the callers' variables. Registration stores a raw pointer to the target together with its
 * default text, so a target must outlive the parsing. Parse looks up each flag, fetches its value
 * and leaves conversion to set; ParseOrExit adds the printing and the exit status. Usage is built
 * from the same list, and Parse uses it for both help and errors.
 */
#include "base/flags.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "base/strings.h"

namespace kivo::base {

FlagSet::FlagSet(std::string programName) : program_(std::move(programName)) {}

void FlagSet::String(std::string name, std::string* target, std::string help) {
  // The default is turned into text now, because parsing may later overwrite the target. An empty
  // string gives no default text, and Usage then leaves that part out.
  std::string shown = target->empty() ? "" : Quote(*target);
  flags_.push_back({std::move(name), Type::kString, target, std::move(help), shown});
}

void FlagSet::Bool(std::string name, bool* target, std::string help) {
  flags_.push_back({std::move(name), Type::kBool, target, std::move(help), *target ? "true" : ""});
}

void FlagSet::Int(std::string name, std::int64_t* target, std::string help) {
  std::string shown = *target == 0 ? "" : std::to_string(*target);
  flags_.push_back({std::move(name), Type::kInt, target, std::move(help), shown});
}

// The pointer leads into flags_, so registering another flag can invalidate it.
FlagSet::Flag* FlagSet::find(const std::string& name) {
  for (auto& flag : flags_) {
    if (flag.name == name) return &flag;
  }
  return nullptr;
}

// Returns an error line, or "" on success.
std::string FlagSet::set(Flag& flag, const std::string& value, bool hasValue) {
  switch (flag.type) {
    case Type::kString:
      *static_cast<std::string*>(flag.target) = value;
      return "";
    case Type::kBool: {
      // A bare -v means true. Parse does not take the next argument for a bool, so false has to be
      // written as -v=false.
      if (!hasValue) {
        *static_cast<bool*>(flag.target) = true;
        return "";
      }
      static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
      static const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
      for (const char* word : kTrue) {
        if (value == word) {
          *static_cast<bool*>(flag.target) = true;
          return "";
        }
      }
      for (const char* word : kFalse) {
        if (value == word) {
          *static_cast<bool*>(flag.target) = false;
          return "";
        }
      }
      return "invalid boolean value " + Quote(value) + " for -" + flag.name + ": parse error";
    }
    case Type::kInt: {
      std::int64_t parsed = 0;
      const char* begin = value.data();
      const char* end = value.data() + value.size();
      if (begin != end && *begin == '+') ++begin;
      auto [ptr, ec] = std::from_chars(begin, end, parsed);
      // The target is written only after all checks pass, so a rejected number leaves the old
      // value in place.
      if (ec == std::errc::result_out_of_range) {
        return "invalid value " + Quote(value) + " for flag -" + flag.name + ": value out of range";
      }
      // Trailing text is an error too: for "12x" the conversion stops at the x, so ptr is not end.
      if (ec != std::errc() || ptr != end || value.empty()) {
        return "invalid value " + Quote(value) + " for flag -" + flag.name + ": parse error";
      }
      *static_cast<std::int64_t*>(flag.target) = parsed;
      return "";
    }
  }
  return "";
}

FlagSet::ParseResult FlagSet::Parse(const std::vector<std::string>& args) {
  ParseResult result;
  // The error line comes first, then the usage text. Targets set by earlier flags keep their new
  // values when a later one fails.
  auto fail = [&](const std::string& line) {
    result.outcome = Outcome::kError;
    result.output = line + "\n" + Usage();
    return result;
  };
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An empty argument, a lone "-" and a word without a dash end the flags and stay among the
    // remaining arguments.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    // After one or two dashes a name must follow, which rules out "---x" and "-=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    std::string value;
    bool hasValue = false;
    // The split is at the first '=', so "-addr=a=b" gives the name addr and the value "a=b".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    Flag* flag = find(name);
    if (flag == nullptr) {
      // Help is looked at only after the lookup fails, so a registered flag named h or help takes
      // precedence.
      if (name == "help" || name == "h") {
        result.outcome = Outcome::kHelp;
        result.output = Usage();
        return result;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (flag->type != Type::kBool && !hasValue) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      // The next argument is taken whatever it looks like: "-addr -data" sets addr to "-data".
      // Advancing i keeps the loop from reading it again as a flag.
      value = args[++i];
      hasValue = true;
    }
    if (auto error = set(*flag, value, hasValue); !error.empty()) return fail(error);
  }
  // Here i is the index of the first argument not consumed. For {"-v", "false", "-addr", ":1"} it
  // is 1, so three arguments remain.
  result.remaining.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  return result;
}

std::vector<std::string> FlagSet::ParseOrExit(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto result = Parse(args);
  if (!result.output.empty()) {
    std::size_t off = 0;
    // write may accept only part of the text, so the loop continues from the offset reached.
    while (off < result.output.size()) {
      ssize_t n = ::write(STDERR_FILENO, result.output.data() + off, result.output.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
  }
  if (result.outcome == Outcome::kHelp) std::exit(0);
  if (result.outcome == Outcome::kError) std::exit(2);
  return result.remaining;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  std::vector<const Flag*> sorted;
  for (const auto& flag : flags_) sorted.push_back(&flag);
  // Sorting pointers gives a listing by name and leaves the registration order in flags_ alone.
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* flag : sorted) {
    std::string help = flag->help;
    std::string typeWord;
    // A back-quoted word in the help text names the value.
    if (auto open = help.find('`'); open != std::string::npos) {
      // The quotes are dropped but the word stays in the text: "listen on `addr`" shows addr as
      // the type word and "listen on addr" as the help. A single unpaired back quote is left as it
      // is.
      if (auto close = help.find('`', open + 1); close != std::string::npos) {
        typeWord = help.substr(open + 1, close - open - 1);
        help = help.substr(0, open) + typeWord + help.substr(close + 1);
      }
    }
    if (typeWord.empty()) {
      if (flag->type == Type::kString) typeWord = "string";
      if (flag->type == Type::kInt) typeWord = "int";
    }
    std::string line = "  -" + flag->name;
    if (!typeWord.empty()) line += " " + typeWord;
    // A one-letter flag without a type word is 4 characters long ("  -v") and keeps its help on
    // the same line; "  -n int" is longer, so its help starts on the next.
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    std::string indented;
    for (char c : help) {
      indented += c;
      if (c == '\n') indented += "    \t";
    }
    line += indented;
    if (!flag->defaultText.empty()) line += " (default " + flag->defaultText + ")";
    out += line + "\n";
  }
  return out;
}

}  // namespace kivo::base
