#pragma once

// Reads the Prometheus text format back into values, so tests check what a scrape says rather
// than match its text. Comment lines (# HELP, # TYPE) are skipped; label values are unescaped.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kivo::metrics::testing {

// Each sample's labels by name, in name order.
using Labels = std::map<std::string, std::string>;

class Exposition {
 public:
  // Fails on a line that is not a comment, a blank line or a well-formed sample.
  static base::Result<Exposition> Parse(std::string_view text);

  // The value of the sample with exactly these labels.
  std::optional<double> Value(const std::string& name, const Labels& labels = {}) const;
  // Value, with 0 for a sample not present (a counter not yet made).
  double Count(const std::string& name, const Labels& labels = {}) const;
  // The sum over every sample of name whose labels include these.
  double Sum(const std::string& name, const Labels& labels = {}) const;
  // Every sample of name, by its labels.
  std::map<Labels, double> Samples(const std::string& name) const;

 private:
  std::map<std::string, std::map<Labels, double>> samples_;
};

}  // namespace kivo::metrics::testing
