#pragma once

// What kivo needs from the terminal: whether a stream is one, prompts (the password without
// echo), and the colours that are used only when standard output is a terminal.

#include <string>
#include <string_view>

#include "base/error.h"

namespace kivo::cli {

bool IsTerminal(int fd);

// Reads one line from standard input after writing prompt to standard error (the prompt only
// when standard input is a terminal). An error at end of input.
[[nodiscard]] base::Result<std::string> PromptLine(std::string_view prompt);
// As PromptLine, with echo off on a terminal. Ctrl-C while it waits restores the echo before the
// process ends with status 130.
[[nodiscard]] base::Result<std::string> PromptSecret(std::string_view prompt);
// All of standard input.
[[nodiscard]] base::Result<std::string> ReadStdin();

// ANSI colours, or plain text when disabled.
class Style {
 public:
  explicit Style(bool enabled) : enabled_(enabled) {}
  bool enabled() const { return enabled_; }
  std::string Green(std::string_view s) const { return wrap("32", s); }
  std::string Red(std::string_view s) const { return wrap("31", s); }
  std::string Yellow(std::string_view s) const { return wrap("33", s); }
  std::string Dim(std::string_view s) const { return wrap("2", s); }
  std::string Bold(std::string_view s) const { return wrap("1", s); }

 private:
  std::string wrap(const char* code, std::string_view s) const {
    if (!enabled_) return std::string(s);
    return "\x1b[" + std::string(code) + "m" + std::string(s) + "\x1b[0m";
  }
  bool enabled_;
};

}  // namespace kivo::cli
