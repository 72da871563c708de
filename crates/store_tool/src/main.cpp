// service-store: looks after a database file of the service's store from the command line.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "store_tool.hpp"
#include "tool_support/outcome.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
  // Text mode would end every line in "\r\n"; scripts read the same output on every platform.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  try {
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    // A report that never reached its reader is no success, whatever the command found.
    return tool_support::finish_output(std::cout, std::cerr,
                                       store_tool::run(args, std::cout, std::cerr));
  } catch (const std::exception& error) {
    // Only the tool's own work throws (memory, an argument that is no path on this system):
    // the library reports its failures as values.
    std::cerr << "error: " << error.what() << '\n';
    return tool_support::kExitFailed;
  }
}
