// Writes service-store's manual page or bash completion at build time: service-store-manual
// man|bash FILE.
#include "store_tool.hpp"
#include "tool_support/manual.hpp"

int main(int argc, char** argv) {
  return tool_support::write_generated(argc, argv, store_tool::manual_page(),
                                       store_tool::bash_completion());
}
