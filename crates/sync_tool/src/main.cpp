// service-sync: brings outside systems' data into a store file from the command line.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "sync_tool.hpp"
#include "tool_support/outcome.hpp"

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return tool_support::finish_output(std::cout, std::cerr,
                                       sync_tool::run(args, std::cout, std::cerr));
  } catch (const std::exception& error) {
    // Only the tool's own work throws (memory): the library reports its failures as values.
    std::cerr << "error: " << error.what() << '\n';
    return sync_tool::kExitFailed;
  }
}
