// How every service-sync command that needs a secret opens the secret stores: the same options
// (--secrets, and its key from --key-file, --passphrase-file or SERVICE_SECRETS_PASSPHRASE) read
// the same way, so a secrets file that opens for one command opens for all of them.
//
//   auto secrets = open_secrets(secret_options(invocation));
//   if (!secrets) return tool_support::fail(out, err, json, document, secrets.error());
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "service/bootstrap/secret_chain.hpp"
#include "tool_support/command_line.hpp"
#include "tool_support/outcome.hpp"

namespace sync_tool {

inline constexpr tool_support::OptionSpec kSecretsOption{
    "--secrets", "FILE", "the encrypted secrets file, asked when the system store has no entry"};
inline constexpr tool_support::OptionSpec kKeyFileOption{"--key-file", "PATH",
                                                         "the key that opens the secrets file"};
inline constexpr tool_support::OptionSpec kPassphraseFileOption{
    "--passphrase-file", "PATH",
    "the secrets file's passphrase is PATH's content (owner-only; better than the environment)"};

// The environment variable that holds the secrets file's passphrase when neither --key-file nor
// --passphrase-file is given.
inline constexpr std::string_view kPassphraseVariable = "SERVICE_SECRETS_PASSPHRASE";

struct SecretOptions {
  std::optional<std::string> secrets_file;
  std::optional<std::string> key_file;
  std::optional<std::string> passphrase_file;
};

template <class Id>
[[nodiscard]] SecretOptions secret_options(const tool_support::Invocation<Id>& invocation) {
  return {invocation.value(kSecretsOption), invocation.value(kKeyFileOption),
          invocation.value(kPassphraseFileOption)};
}

// The system's store and the secrets file with its key. Both a key file and a passphrase file is
// a usage error (exit 2); a passphrase file that cannot be read fails the command (exit 3).
[[nodiscard]] std::expected<service::bootstrap::secret_chain::SecretChain, tool_support::Failure>
open_secrets(const SecretOptions& options);

}  // namespace sync_tool
