// kivo, the command-line client of a Kivo server.

#include <boost/asio/io_context.hpp>

#include "kivo/commands.h"

int main(int argc, char** argv) {
  boost::asio::io_context io;
  return kivo::cli::Run(argc, argv, io);
}
