/*
 * Turns Prometheus text into a map from metric name to label set to value, and answers lookups
 * from that map. Parse handles one line at a time, moving a single index through the name, the
 * optional labels and the value, and gives up at the first malformed line. The lookups never fail:
 * an unknown name or label set gives no value, 0 or an empty map.
 */
#include "corrin/metrics/testing/exposition.h"

#include <cmath>
#include <cstdlib>

#include "base/strings.h"

namespace kivo::metrics::testing {

namespace {

// Serves metric and label names alike; a digit may not come first, so "x9" is a name and "9x" is
// not.
bool nameChar(char c, bool first) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
         (!first && c >= '0' && c <= '9');
}

base::Result<double> parseValue(std::string_view text) {
  if (text == "+Inf") return HUGE_VAL;
  if (text == "-Inf") return -HUGE_VAL;
  if (text == "NaN") return NAN;
  // strtod needs terminated text, which a view does not promise.
  std::string copy(text);
  char* end = nullptr;
  double value = std::strtod(copy.c_str(), &end);
  // The whole text must be used up: for "3x" the end stops at the x, so it is refused. Empty text
  // needs its own check, as there the end equals the start.
  if (copy.empty() || end != copy.c_str() + copy.size()) return base::Fail("bad value " + copy);
  return value;
}

}  // namespace

base::Result<Exposition> Exposition::Parse(std::string_view text) {
  Exposition out;
  for (const auto& raw : base::Split(text, '\n')) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    auto fail = [&](std::string_view why) { return base::Fail(base::Cat(why, ": ", line)); };
    std::size_t i = 0;
    while (i < line.size() && nameChar(line[i], i == 0)) ++i;
    if (i == 0) return fail("no metric name");
    std::string name(line.substr(0, i));
    Labels labels;
    if (i < line.size() && line[i] == '{') {
      ++i;
      // At each turn i stands at the start of a label name; the turn moves it past the closing
      // quote and one comma, if there is one.
      while (i < line.size() && line[i] != '}') {
        std::size_t start = i;
        while (i < line.size() && nameChar(line[i], i == start)) ++i;
        std::string label(line.substr(start, i - start));
        // The length check comes before the reads of line[i] and line[i + 1], so a line cut short
        // is an error and not a read past its end.
        if (label.empty() || i + 1 >= line.size() || line[i] != '=' || line[i + 1] != '"') {
          return fail("bad label");
        }
        i += 2;
        std::string value;
        while (i < line.size() && line[i] != '"') {
          if (line[i] == '\\' && i + 1 < line.size()) {
            ++i;
            // An escaped n becomes a newline; after any other backslash the next character stands
            // for itself, which covers the quote and the backslash.
            value += line[i] == 'n' ? '\n' : line[i];
          } else {
            value += line[i];
          }
          ++i;
        }
        if (i >= line.size()) return fail("unterminated label value");
        ++i;
        labels[label] = value;
        if (i < line.size() && line[i] == ',') ++i;
      }
      if (i >= line.size()) return fail("unterminated labels");
      ++i;
    }
    std::string_view rest = base::TrimSpace(line.substr(i));
    // A timestamp may follow the value.
    auto space = rest.find(' ');
    // Without a space, find gives npos and substr takes all of rest; "3 1700000000000" gives "3".
    auto value = parseValue(rest.substr(0, space));
    if (!value) return fail(value.error().message());
    // A sample repeated with the same labels replaces the earlier value.
    out.samples_[name][labels] = *value;
  }
  return out;
}

std::optional<double> Exposition::Value(const std::string& name, const Labels& labels) const {
  auto family = samples_.find(name);
  if (family == samples_.end()) return std::nullopt;
  auto sample = family->second.find(labels);
  if (sample == family->second.end()) return std::nullopt;
  return sample->second;
}

double Exposition::Count(const std::string& name, const Labels& labels) const {
  return Value(name, labels).value_or(0);
}

double Exposition::Sum(const std::string& name, const Labels& labels) const {
  double sum = 0;
  for (const auto& [have, value] : Samples(name)) {
    bool matches = true;
    // Labels not asked for are ignored: asking for a route adds up its samples over every code,
    // and empty labels match every sample.
    for (const auto& [key, want] : labels) {
      auto it = have.find(key);
      matches = matches && it != have.end() && it->second == want;
    }
    if (matches) sum += value;
  }
  return sum;
}

std::map<Labels, double> Exposition::Samples(const std::string& name) const {
  auto family = samples_.find(name);
  return family == samples_.end() ? std::map<Labels, double>{} : family->second;
}

}  // namespace kivo::metrics::testing
