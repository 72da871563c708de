// Writes service-secrets' manual page or bash completion at build time: service-secrets-manual
// man|bash FILE.
#include "secrets_tool.hpp"
#include "tool_support/manual.hpp"

int main(int argc, char** argv) {
  return tool_support::write_generated(argc, argv, secrets_tool::manual_page(),
                                       secrets_tool::bash_completion());
}
