#pragma once

// kivo's command line: the command tree (CLI11), `kivo help <command>`, the bash completion made
// from the same tree, and the run of the chosen command.

#include <string>

#include <boost/asio/io_context.hpp>

namespace kivo::cli {

// Parses argv and runs the command; returns the exit status (2 for a usage error).
int Run(int argc, char** argv, boost::asio::io_context& io);

}  // namespace kivo::cli
