/*
 * Turns the secret options of a command line into chain options and opens the secret stores with
 * them, taking the key from a key file, else a passphrase file, else the environment.
 */
#include "secret_options.hpp"

#include <cstdlib>
#include <utility>

namespace sync_tool {

namespace chain = service::bootstrap::secret_chain;
namespace efs = service::security::encrypted_file_store;
using tool_support::Failure;

std::expected<chain::SecretChain, Failure> open_secrets(const SecretOptions& given) {
  chain::ChainOptions options;
  if (given.secrets_file)
    options.secrets_file = tool_support::path_from_argument(*given.secrets_file);
  // Refused before either file is read, so neither silently wins. The environment variable is no
  // conflict: it is looked at only when both options are absent.
  if (given.key_file && given.passphrase_file) {
    return std::unexpected(Failure{"Usage", "give one of --key-file and --passphrase-file",
                                   std::nullopt, std::nullopt, tool_support::kExitUsage});
  }
  if (given.key_file) {
    options.key = efs::KeySource::key_file(tool_support::path_from_argument(*given.key_file));
  } else if (given.passphrase_file) {
    auto read = efs::read_passphrase_file(tool_support::path_from_argument(*given.passphrase_file));
    // An unreadable passphrase file ends the command here; it does not fall back to the
    // environment variable, which might hold a different passphrase.
    if (!read) {
      return std::unexpected(Failure{"PassphraseUnreadable",
                                     "cannot use --passphrase-file " +
                                         tool_support::in_quotes(*given.passphrase_file) + ": " +
                                         service::security::to_string(read.error()),
                                     "keep the passphrase in a regular file that only its owner "
                                     "may read",
                                     std::nullopt, tool_support::kExitFailed});
    }
    options.key = std::move(*read);
  } else if (const char* passphrase = std::getenv(std::string(kPassphraseVariable).c_str())) {
    options.key = efs::KeySource::passphrase(passphrase);
  }
  return chain::open_secret_chain(std::move(options));
}

}  // namespace sync_tool
