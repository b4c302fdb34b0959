/*
 * Reads user input from standard input, as a line, a hidden line or everything up to the end.
 * Prompts go to standard error, which keeps them out of redirected output. For a hidden line an
 * EchoOff object spans the read, sharing the saved settings with the signal handler through
 * file-level variables.
 */
#include "kivo/terminal.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

namespace kivo::cli {
namespace {

// The terminal's settings while echo is off, for the signal handler to put back.
struct termios savedTermios;
volatile sig_atomic_t echoOff = 0;

// Uses only calls that POSIX allows inside a signal handler; _exit skips destructors, so the echo
// has to be restored here.
void restoreAndExit(int) {
  if (echoOff) ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTermios);
  const char nl = '\n';
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, &nl, 1);
  ::_exit(130);
}

// Echo is off from construction to destruction; SIGINT and SIGTERM put it back first.
class EchoOff {
 public:
  EchoOff() {
    if (::tcgetattr(STDIN_FILENO, &savedTermios) != 0) return;
    // The handlers go in before echo is turned off, so a signal in between cannot leave the
    // terminal silent.
    struct sigaction action {};
    action.sa_handler = restoreAndExit;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, &oldInt_);
    ::sigaction(SIGTERM, &action, &oldTerm_);
    struct termios quiet = savedTermios;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // Set before the change for the same reason; restoring settings that have not changed yet does
    // no harm.
    echoOff = 1;
    active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (!active_) return;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTermios);
    echoOff = 0;
    ::sigaction(SIGINT, &oldInt_, nullptr);
    ::sigaction(SIGTERM, &oldTerm_, nullptr);
    // The user's Enter was not echoed, so the cursor is still on the prompt line.
    std::cerr << "\n";
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  bool active_ = false;
  struct sigaction oldInt_ {}, oldTerm_ {};
};

base::Result<std::string> readLine(std::string_view prompt) {
  if (IsTerminal(STDIN_FILENO)) std::cerr << prompt << std::flush;
  std::string line;
  // Fails only when nothing at all could be read; a last line without a newline is still returned.
  if (!std::getline(std::cin, line)) return base::Fail("no input for " + std::string(prompt));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

base::Result<std::string> PromptLine(std::string_view prompt) { return readLine(prompt); }

base::Result<std::string> PromptSecret(std::string_view prompt) {
  if (!IsTerminal(STDIN_FILENO)) return readLine(prompt);
  EchoOff quiet;
  return readLine(prompt);
}

base::Result<std::string> ReadStdin() {
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n == 0) return text;
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply tried again.
      if (errno == EINTR) continue;
      return base::Fail("read standard input: " + base::ErrnoText(errno));
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace kivo::cli
