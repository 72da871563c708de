// What the shopify commands share beyond their options: the shop's credentials from the secret
// stores, an Admin API client made from the command line, and the store file.
//
//   auto connection = open_shop(invocation, &stop);  // secrets, then the client
//   if (!connection) return tool_support::fail(out, err, json, document, connection.error());
//   admin::pull_orders(connection->client, store, {});
#pragma once

#include <atomic>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "service/bootstrap/secret_chain.hpp"
#include "service/db/sqlite.hpp"
#include "service/sync/shopify_admin.hpp"
#include "shopify_group.hpp"
#include "tool_support/outcome.hpp"

namespace sync_tool {

// The secret references the shopify commands read, from the system's store first and the secrets
// file second (asked only when the system's store cannot be used, as the credential loader does).
inline constexpr std::string_view kTokenReference = "encfile:shopify/token";
inline constexpr std::string_view kClientIdReference = "encfile:shopify/client_id";
inline constexpr std::string_view kClientSecretReference = "encfile:shopify/client_secret";

// The secret under `reference`: nullopt when no store holds it, a Failure when a store failed.
[[nodiscard]] std::expected<std::optional<std::string>, tool_support::Failure> read_secret(
    service::bootstrap::secret_chain::SecretChain& chain, std::string_view reference);

// An access token when the stores hold one, else the app's client id and secret.
[[nodiscard]] std::expected<service::sync::shopify_admin::Credentials, tool_support::Failure>
load_credentials(service::bootstrap::secret_chain::SecretChain& chain);

struct ShopConnection {
  service::sync::shopify_admin::AdminClient client;
};

// The client for --shop (with --api-base and --ca-file), its credentials from the stores.
// Requests stop early once `cancel` is set.
[[nodiscard]] std::expected<ShopConnection, tool_support::Failure> open_shop(
    const ShopifyInvocation& invocation, const std::atomic<bool>* cancel);

// The store file FILE, made when it does not exist yet.
[[nodiscard]] std::expected<service::db::sqlite::SqliteStore, tool_support::Failure> open_store(
    const std::string& file);

// A failure of the Admin API client as the programs report one (exit status 3).
[[nodiscard]] tool_support::Failure admin_failure(
    const service::sync::shopify_admin::AdminError& error);

}  // namespace sync_tool
