// Writes service-selfcheck's manual page at build time, from the runner's own usage text:
// service-selfcheck-manual man FILE.
#include <string>

#include "options.hpp"
#include "tool_support/manual.hpp"

#ifndef SERVICE_VERSION
#error "SERVICE_VERSION must hold the library's version"
#endif

int main(int argc, char** argv) {
  const tool_support::ManualSection description{"DESCRIPTION",
                                                std::string(check_runner::usage_text())};
  const std::string page = tool_support::manual_page(
      "service-selfcheck", "runs the library's self-check cases and reports each one",
      SERVICE_VERSION, {&description, 1});
  return tool_support::write_generated(argc, argv, page);
}
