/*
 * Pins the accepted spellings of flags, the point where parsing stops, and the exact error and
 * usage texts. The tests go through parse, which builds a fresh FlagSet with four flags and
 * returns the outcome together with the variables those flags write to.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

namespace kivo::base {
namespace {

// The initial values double as the defaults in the usage text, so changing one here means changing
// kUsage as well.
struct Parsed {
  FlagSet::ParseResult result;
  std::string addr = ":8080";
  std::string data = "./data";
  bool verbose = false;
  std::int64_t n = 0;
};

// The flags point into p, and Parse has finished writing there before p is returned.
Parsed parse(std::vector<std::string> args) {
  Parsed p;
  FlagSet flags("./prog");
  flags.String("addr", &p.addr, "control plane listen addr");
  flags.String("data", &p.data, "data directory for sqlite and logs");
  flags.Bool("v", &p.verbose, "verbose output");
  flags.Int("n", &p.n, "count");
  p.result = flags.Parse(args);
  return p;
}

// The listing is sorted by name, not by registration order, which has v before n. The zero n and
// the false v show no default.
const char* kUsage =
    "Usage of ./prog:\n"
    "  -addr string\n"
    "    \tcontrol plane listen addr (default \":8080\")\n"
    "  -data string\n"
    "    \tdata directory for sqlite and logs (default \"./data\")\n"
    "  -n int\n"
    "    \tcount\n"
    "  -v\tverbose output\n";

TEST(Flags, ValueForms) {
  struct Case {
    std::vector<std::string> args;
    std::string addr;
  };
  // The last three cases are the subtle ones: "-addr=" sets an empty value, a value may itself
  // look like a flag, and a repeated flag keeps its last value.
  for (const auto& c : std::vector<Case>{{{"-addr", ":1"}, ":1"},
                                         {{"-addr=:2"}, ":2"},
                                         {{"--addr", ":3"}, ":3"},
                                         {{"--addr=:4"}, ":4"},
                                         {{"-addr="}, ""},
                                         {{"-addr", "-data"}, "-data"},
                                         {{"-addr", ":5", "-addr", ":6"}, ":6"}}) {
    auto p = parse(c.args);
    EXPECT_EQ(p.result.outcome, FlagSet::Outcome::kOk);
    EXPECT_EQ(p.addr, c.addr) << c.args[0];
  }
}

TEST(Flags, StopsAtFirstNonFlag) {
  // A bool does not take the word after it, so "false" is the first non-flag and ends the parsing;
  // -addr after it is left unread.
  auto p = parse({"-v", "false", "-addr", ":1"});
  EXPECT_TRUE(p.verbose);
  EXPECT_EQ(p.addr, ":8080");
  EXPECT_EQ(p.result.remaining, (std::vector<std::string>{"false", "-addr", ":1"}));
  // The "--" itself is consumed, whereas the lone "-" below is handed back.
  auto q = parse({"--", "-addr", ":1"});
  EXPECT_EQ(q.result.remaining, (std::vector<std::string>{"-addr", ":1"}));
  EXPECT_EQ(parse({"-", "x"}).result.remaining, (std::vector<std::string>{"-", "x"}));
}

TEST(Flags, ErrorsPrintLineAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // Error lines name the flag with one dash even when two were typed, while a syntax error repeats
  // the argument as given.
  for (const auto& c : std::vector<Case>{
           {{"-x"}, "flag provided but not defined: -x"},
           {{"--x"}, "flag provided but not defined: -x"},
           {{"-addr"}, "flag needs an argument: -addr"},
           {{"-n", "abc"}, "invalid value \"abc\" for flag -n: parse error"},
           {{"-n", "99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -n: value out of range"},
           {{"-v=maybe"}, "invalid boolean value \"maybe\" for -v: parse error"},
           {{"---x"}, "bad flag syntax: ---x"},
           {{"-=x"}, "bad flag syntax: -=x"}}) {
    auto p = parse(c.args);
    EXPECT_EQ(p.result.outcome, FlagSet::Outcome::kError);
    // The whole output is compared, so a change to the usage layout shows up here too.
    EXPECT_EQ(p.result.output, c.line + "\n" + kUsage);
  }
}

TEST(Flags, HelpPrintsUsageOnly) {
  for (const char* arg : {"-h", "-help", "--h", "--help"}) {
    auto p = parse({arg});
    EXPECT_EQ(p.result.outcome, FlagSet::Outcome::kHelp);
    EXPECT_EQ(p.result.output, kUsage);
  }
  // Names are case-sensitive: -H is an undefined flag, not a request for help.
  EXPECT_EQ(parse({"-H"}).result.outcome, FlagSet::Outcome::kError);
}

}  // namespace
}  // namespace kivo::base
