/*
 * Gets a shopify command from its command line to a ready Admin API client, and opens the store
 * file it works on. open_shop opens the secret stores, has load_credentials choose between an
 * access token and a client id with its secret, and hands the result to the client. Each step
 * returns its error as a Failure that carries the exit status, so callers only report it.
 */
#include "shopify_connection.hpp"

#include <sstream>
#include <utility>

#include "tool_support/store_failure.hpp"

namespace sync_tool {
namespace {

namespace admin = service::sync::shopify_admin;
namespace chain = service::bootstrap::secret_chain;
using service::security::SecretStoreErrorKind;
using tool_support::Failure;

// Uses the value's own stream output, so the failure kinds shown to users follow the names the
// library prints.
std::string kind_name(const auto& value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

}  // namespace

std::expected<std::optional<std::string>, Failure> read_secret(chain::SecretChain& secrets,
                                                               std::string_view reference) {
  auto found = secrets.system_store().get(reference);
  // Only an unusable system store leads to the second one. From here on `found` is the answer of
  // whichever store was asked last, and a Missing from either becomes nullopt, not a failure.
  if (!found && found.error().kind == SecretStoreErrorKind::BackendUnavailable) {
    found = secrets.fallback_store().get(reference);
  }
  if (found) return std::optional<std::string>(std::move(*found));
  if (found.error().kind == SecretStoreErrorKind::Missing) return std::nullopt;
  return std::unexpected(Failure{
      "SecretStore",
      "cannot read " + std::string(reference) + ": " + service::security::to_string(found.error()),
      "check the stores with: service-secrets doctor", std::nullopt, tool_support::kExitFailed});
}

std::expected<admin::Credentials, Failure> load_credentials(chain::SecretChain& secrets) {
  auto token = read_secret(secrets, kTokenReference);
  if (!token) return std::unexpected(token.error());
  // `*token` is the optional inside the expected and `**token` the string itself. A stored token
  // ends the search, so the client id and secret are not even read.
  if (*token) return admin::AccessToken{std::move(**token)};
  auto client_id = read_secret(secrets, kClientIdReference);
  if (!client_id) return std::unexpected(client_id.error());
  auto client_secret = read_secret(secrets, kClientSecretReference);
  if (!client_secret) return std::unexpected(client_secret.error());
  // Half a pair is no use: a client id stored without its secret ends in NoCredentials, just as if
  // neither were there.
  if (*client_id && *client_secret) {
    return admin::ClientCredentials{std::move(**client_id), std::move(**client_secret)};
  }
  return std::unexpected(Failure{
      "NoCredentials",
      "no Shopify credentials: the secret stores hold neither " + std::string(kTokenReference) +
          " nor both " + std::string(kClientIdReference) + " and " +
          std::string(kClientSecretReference),
      "store them with service-secrets set (see the README), and give --secrets and its key "
      "when they are in a secrets file",
      std::nullopt, tool_support::kExitFailed});
}

// Credentials are loaded before the client is opened, so missing ones are reported ahead of a bad
// shop name. `cancel` goes to both the client and its timing, and has to stay valid while the
// client is in use.
std::expected<ShopConnection, Failure> open_shop(const ShopifyInvocation& invocation,
                                                 const std::atomic<bool>* cancel) {
  auto secrets = open_secrets(secret_options(invocation));
  if (!secrets) return std::unexpected(std::move(secrets.error()));
  auto credentials = load_credentials(*secrets);
  if (!credentials) return std::unexpected(credentials.error());
  admin::AdminOptions options{.shop = invocation.value(kShopOption).value_or(""),
                              .api_base = invocation.value(kApiBaseOption).value_or(""),
                              .cancel = cancel};
  if (auto ca_file = invocation.value(kCaFileOption)) {
    options.ca_file = tool_support::path_from_argument(*ca_file);
  }
  auto client = admin::AdminClient::open(std::move(options), std::move(*credentials),
                                         service::net::http::Timing::system(cancel));
  if (!client) return std::unexpected(admin_failure(client.error()));
  return ShopConnection{std::move(*client)};
}

// Opens with the default options, unlike the function of the same name in the github group, which
// turns creation off.
std::expected<service::db::sqlite::SqliteStore, Failure> open_store(const std::string& file) {
  auto store = service::db::sqlite::open_file(tool_support::path_from_argument(file));
  if (!store) return std::unexpected(tool_support::failure_of(store.error()));
  return std::move(*store);
}

Failure admin_failure(const admin::AdminError& error) {
  std::optional<std::string> note;
  if (error.kind == admin::AdminErrorKind::Unauthorized) {
    note =
        "check the token or the app's client id and secret, and that the app is installed "
        "with the read_orders scope";
  }
  // A shop name or an API base that cannot be one is the command line's fault, not the shop's.
  const int status = error.kind == admin::AdminErrorKind::InvalidShop ? tool_support::kExitUsage
                                                                      : tool_support::kExitFailed;
  return Failure{kind_name(error.kind), error.message, std::move(note), std::nullopt, status};
}

}  // namespace sync_tool
