/*
 * Builds deterministic orders, renders them as bulk JSON Lines or GraphQL nodes, and serves them
 * over HTTPS under the control of a test. Three routes lead into one State: grant() adds to the
 * token set that graphql() checks, graphql() pages through the orders or starts and polls bulk
 * operations, and download() streams the file that such an operation stored. The setters of
 * FakeShop change the same State between requests. One mutex guards it, taken by the route
 * handlers and FakeShop's members, while the helpers they call expect it to be held.
 */
#include "fake_shop.hpp"

#include <simdjson.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string_view>

namespace service::test {
namespace {

// Quotes and backslashes are escaped and other bytes pass through, so UTF-8 names such as "Zoë"
// stay as they are. The input must hold no control characters, which JSON does not allow raw in a
// string.
std::string json_text(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

std::string gid(std::string_view type, std::uint64_t id) {
  return "gid://shopify/" + std::string(type) + "/" + std::to_string(id);
}

std::string product_json(const std::optional<std::uint64_t>& product) {
  return product ? "{\"id\":" + json_text(gid("Product", *product)) + "}" : std::string("null");
}

// Gives nothing both for a line item without a product and for an id the order does not have;
// product_json() writes either as null.
std::optional<std::uint64_t> product_of(const FakeOrder& order, std::uint64_t line_item) {
  for (const FakeLineItem& item : order.line_items) {
    if (item.id == line_item) return item.product_id;
  }
  return std::nullopt;
}

std::string customer_json(const FakeOrder& order) {
  return "{\"id\":" + json_text(gid("Customer", order.customer_id)) +
         ",\"firstName\":" + json_text(order.first_name) +
         ",\"lastName\":" + json_text(order.last_name) + "}";
}

std::string order_fields(const FakeOrder& order) {
  return "\"id\":" + json_text(gid("Order", order.id)) + ",\"name\":" + json_text(order.name) +
         ",\"email\":" + json_text(order.email) + ",\"updatedAt\":" + json_text(order.updated_at) +
         ",\"cancelledAt\":null,\"customer\":" + customer_json(order);
}

// Leaves ten numbers to each fulfillment, so ids stay distinct while it lists at most ten line
// items: fulfillment 9'000'000'010 gives 90'000'000'100, then 90'000'000'101.
std::string fulfillment_line_item_id(const FakeFulfillment& fulfillment, std::size_t index) {
  return json_text(gid("FulfillmentLineItem", fulfillment.id * 10 + index));
}

}  // namespace

// Derives every value from the index alone, so equal arguments give equal orders and a test can
// compute what to expect. Order 5, for example, is "#1005" for Linus Lovelace, with three line
// items and two fulfillments.
std::vector<FakeOrder> make_orders(std::size_t count, const std::string& updated_at) {
  static const char* const kFirst[] = {"Ada", "Zoë", "Grace", "Émile", "Linus", "Ørjan", "Mei"};
  static const char* const kLast[] = {"Lovelace", "Hopper", "Brontë", "Núñez", "Okafor"};
  static const char* const kDisplay[] = {"IN_TRANSIT", "DELIVERED", "OUT_FOR_DELIVERY",
                                         "FULFILLED"};
  std::vector<FakeOrder> orders;
  orders.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    FakeOrder order;
    order.id = 5'000'000'000ULL + i;
    order.name = "#" + std::to_string(1000 + i);
    order.email = "buyer" + std::to_string(i) + "@example.com";
    order.customer_id = 7'000'000'000ULL + i;
    order.first_name = kFirst[i % 7];
    order.last_name = kLast[i % 5];
    order.updated_at = updated_at;
    for (std::size_t k = 0; k < 1 + i % 3; ++k) {
      FakeLineItem item;
      // A stride of four leaves room for the three line items an order can have, so ids do not
      // collide: order 1 starts at 6'000'000'004, order 2 at 6'000'000'008.
      item.id = 6'000'000'000ULL + i * 4 + k;
      // A third line item exists when i % 3 is 2, so the item without a product turns up in orders
      // 5, 20, 35 and so on. The title below uses the same condition and must change with it.
      if (!(k == 2 && i % 5 == 0)) item.product_id = 8'000'000'000ULL + (i * 7 + k) % 500;
      item.title = k == 2 && i % 5 == 0 ? "Custom engraving"
                                        : "Headset model " + std::to_string((i * 7 + k) % 500);
      item.quantity = static_cast<std::int64_t>(1 + k);
      order.line_items.push_back(std::move(item));
    }
    // An order has one fulfillment fewer than it has line items, so each fulfillment covers a
    // different item and the last item stays unfulfilled. Order 5 ships its first item as
    // DELIVERED and its second as OUT_FOR_DELIVERY.
    for (std::size_t j = 0; j < i % 3; ++j) {
      order.fulfillments.push_back(
          {.id = 9'000'000'000ULL + i * 2 + j,
           .status = "SUCCESS",
           .display_status = kDisplay[(i + j) % 4],
           .line_item_ids = {order.line_items[j % order.line_items.size()].id}});
    }
    orders.push_back(std::move(order));
  }
  return orders;
}

// Needs an order with at least one line item, since a new fulfillment takes the first. Order 0 of
// make_orders() starts with no fulfillment: the first change adds one IN_TRANSIT, a second turns
// it to DELIVERED.
void change_order(FakeOrder& order, const std::string& updated_at) {
  order.email = "changed" + std::to_string(order.id) + "@example.com";
  order.updated_at = updated_at;
  if (order.fulfillments.empty()) {
    // Starts above the ids that make_orders() gives for ordinary counts and keeps the order's own
    // offset: order 5'000'000'003 gets fulfillment 9'500'000'003.
    order.fulfillments.push_back({.id = 9'500'000'000ULL + order.id % 1'000'000'000ULL,
                                  .status = "SUCCESS",
                                  .display_status = "IN_TRANSIT",
                                  .line_item_ids = {order.line_items.front().id}});
  } else {
    for (FakeFulfillment& fulfillment : order.fulfillments)
      fulfillment.display_status = "DELIVERED";
  }
}

// Writes one line per order with its fulfillments nested inside, then a line per line item and per
// fulfillment line item. A child names its parent in __parentId, which is how a reader joins the
// lines again.
std::string bulk_file(const std::vector<FakeOrder>& orders, BulkLayout layout) {
  std::string text;
  std::string held;  // the children of the order before, in the ungrouped layout
  for (const FakeOrder& order : orders) {
    text += "{" + order_fields(order) + ",\"fulfillments\":[";
    for (std::size_t j = 0; j < order.fulfillments.size(); ++j) {
      const FakeFulfillment& fulfillment = order.fulfillments[j];
      if (j > 0) text += ",";
      text += "{\"id\":" + json_text(gid("Fulfillment", fulfillment.id)) +
              ",\"status\":" + json_text(fulfillment.status) +
              ",\"displayStatus\":" + json_text(fulfillment.display_status) + "}";
    }
    text += "]}\n";
    std::string children;
    const std::string parent = json_text(gid("Order", order.id));
    for (const FakeLineItem& item : order.line_items) {
      children +=
          "{\"id\":" + json_text(gid("LineItem", item.id)) + ",\"title\":" + json_text(item.title) +
          ",\"quantity\":" + std::to_string(item.quantity) +
          ",\"product\":" + product_json(item.product_id) + ",\"__parentId\":" + parent + "}\n";
    }
    // These children point at the fulfillment rather than the order. A fulfillment has no line of
    // its own, so a reader must find the parent id inside the order's line.
    for (const FakeFulfillment& fulfillment : order.fulfillments) {
      for (std::size_t k = 0; k < fulfillment.line_item_ids.size(); ++k) {
        children += "{\"id\":" + fulfillment_line_item_id(fulfillment, k) +
                    ",\"lineItem\":{\"product\":" +
                    product_json(product_of(order, fulfillment.line_item_ids[k])) +
                    "},\"__parentId\":" + json_text(gid("Fulfillment", fulfillment.id)) + "}\n";
      }
    }
    if (layout == BulkLayout::Grouped) {
      text += children;
    } else {
      // Each order's children come out one order late. For orders A, B and C the file reads A, B,
      // children of A, C, children of B, children of C, so a child still follows its own parent.
      text += held;
      held = std::move(children);
    }
  }
  return text + held;
}

// Nests the children that bulk_file() puts on lines of their own. Both connections say hasNextPage
// false, since all their nodes are in the answer, however many there are.
std::string graphql_node(const FakeOrder& order) {
  std::string text = "{" + order_fields(order) +
                     ",\"legacyResourceId\":" + json_text(std::to_string(order.id)) +
                     ",\"lineItems\":{\"pageInfo\":{\"hasNextPage\":false},\"nodes\":[";
  for (std::size_t k = 0; k < order.line_items.size(); ++k) {
    const FakeLineItem& item = order.line_items[k];
    if (k > 0) text += ",";
    text += "{\"id\":" + json_text(gid("LineItem", item.id)) +
            ",\"title\":" + json_text(item.title) +
            ",\"quantity\":" + std::to_string(item.quantity) +
            ",\"product\":" + product_json(item.product_id) + "}";
  }
  text += "]},\"fulfillments\":[";
  for (std::size_t j = 0; j < order.fulfillments.size(); ++j) {
    const FakeFulfillment& fulfillment = order.fulfillments[j];
    if (j > 0) text += ",";
    text += "{\"id\":" + json_text(gid("Fulfillment", fulfillment.id)) +
            ",\"status\":" + json_text(fulfillment.status) +
            ",\"displayStatus\":" + json_text(fulfillment.display_status) +
            ",\"fulfillmentLineItems\":{\"pageInfo\":{\"hasNextPage\":false},\"nodes\":[";
    for (std::size_t k = 0; k < fulfillment.line_item_ids.size(); ++k) {
      if (k > 0) text += ",";
      text += "{\"id\":" + fulfillment_line_item_id(fulfillment, k) +
              ",\"lineItem\":{\"product\":" +
              product_json(product_of(order, fulfillment.line_item_ids[k])) + "}}";
    }
    text += "]}}";
  }
  return text + "]}";
}

// Everything the routes and the setters share. The mutex is not recursive, so the helpers below
// that run under graphql() must not lock it again.
struct FakeShop::State {
  HttpsTestServer* server = nullptr;
  mutable std::mutex mutex;
  std::vector<FakeOrder> orders;
  std::set<std::string> tokens{"shpat_static"};
  std::string client_id;
  std::string client_secret;
  int expires_in = 86'399;
  int issued = 0;
  std::deque<CannedAnswer> canned;
  // Requests still to be served before the 503 answers begin; -1 means no failure was scheduled.
  int serve_before_failing = -1;
  int failures = 0;
  int truncations = 0;
  std::size_t truncate_at = 0;
  std::vector<std::string> bulk_life{"CREATED", "RUNNING", "COMPLETED"};
  std::string bulk_error_code;
  bool bulk_partial = false;
  BulkLayout layout = BulkLayout::Grouped;
  std::shared_ptr<const std::string> fixed_file;
  bool bucket = false;
  double maximum = 2000;
  double restore = 100;
  double cost = 10;
  double available = 2000;
  std::string served_version;
  std::string now = "2026-11-01T12:00:00Z";
  Counts counts;
  std::vector<std::string> page_requests;

  // One started bulk operation. Its position in `operations` is the number in its id and in its
  // download path, so entries must keep their places.
  struct Operation {
    std::shared_ptr<const std::string> file;
    std::size_t polls = 0;
    std::string created_at;
    std::uint64_t objects = 0;
  };
  std::vector<Operation> operations;

  // The cost block of an answer. A query turned away by the bucket has `ran` false and reports a
  // null actualQueryCost; one that ran reports the requested cost as the actual one.
  std::string extensions(double requested, bool ran) const {
    std::ostringstream text;
    text << "{\"cost\":{\"requestedQueryCost\":" << requested << ",\"actualQueryCost\":";
    if (ran) {
      text << requested;
    } else {
      text << "null";
    }
    text << ",\"throttleStatus\":{\"maximumAvailable\":" << maximum
         << ",\"currentlyAvailable\":" << available << ",\"restoreRate\":" << restore << "}}}";
    return text.str();
  }

  void answer(httplib::Response& response, int status, const std::string& body) const {
    response.status = status;
    response.set_header("X-Shopify-API-Version",
                        served_version.empty() ? std::string("2026-10") : served_version);
    response.set_content(body, "application/json");
  }

  // Filters and sorts the orders afresh for each page. The cursor is an offset into that result,
  // so an order changed between two pages can move to another place in it.
  std::string orders_page(simdjson::dom::element variables) {
    std::int64_t first = 50;
    if (variables["first"].get(first) != simdjson::SUCCESS) first = 50;
    std::string_view after;
    const bool has_after = variables["after"].get(after) == simdjson::SUCCESS;
    std::string_view search;
    if (variables["query"].get(search) != simdjson::SUCCESS) search = {};
    page_requests.push_back("first=" + std::to_string(first) + " query=" + std::string(search));
    ++counts.pages;
    // "updated_at:>='T'"
    std::string since;
    // Takes what stands between the first and the last single quote. A search without a quote
    // leaves `since` empty, and every order compares as not earlier than that.
    if (const auto open = search.find('\''); open != std::string_view::npos) {
      since = std::string(search.substr(open + 1, search.rfind('\'') - open - 1));
    }
    std::vector<const FakeOrder*> matching;
    for (const FakeOrder& order : orders) {
      // Compares text, which follows time as long as all timestamps share one format, such as
      // "2026-11-01T10:00:00Z". An order updated exactly at `since` is included.
      if (order.updated_at >= since) matching.push_back(&order);
    }
    // Stable, because make_orders() gives all orders the same time: ties must keep one order from
    // page to page or the offsets would skip and repeat orders.
    std::stable_sort(matching.begin(), matching.end(), [](const FakeOrder* a, const FakeOrder* b) {
      return a->updated_at < b->updated_at;
    });
    // The cursor is "c" and the offset of the next order. With 120 orders and first=50 the pages
    // end at c50, c100 and c120, and the last says hasNextPage false. A start past the end gives
    // no nodes and a null cursor.
    std::size_t start =
        has_after ? std::strtoull(std::string(after.substr(1)).c_str(), nullptr, 10) : 0;
    const std::size_t end = std::min(matching.size(), start + static_cast<std::size_t>(first));
    std::string nodes;
    for (std::size_t i = start; i < end; ++i) {
      if (i > start) nodes += ",";
      nodes += graphql_node(*matching[i]);
    }
    const bool more = end < matching.size();
    return "{\"data\":{\"orders\":{\"pageInfo\":{\"hasNextPage\":" +
           std::string(more ? "true" : "false") + ",\"endCursor\":" +
           (end > start ? json_text("c" + std::to_string(end)) : std::string("null")) +
           "},\"nodes\":[" + nodes + "]}}";
  }

  // Each call counts as one poll and moves the operation a step on. An index that no operation has
  // gets a null bulkOperation and counts no poll.
  std::string bulk_answer(std::string_view id_text) {
    const std::size_t index =
        std::strtoull(std::string(id_text.substr(id_text.rfind('/') + 1)).c_str(), nullptr, 10);
    if (index >= operations.size()) return "{\"data\":{\"bulkOperation\":null}";
    Operation& operation = operations[index];
    ++counts.bulk_polls;
    // The last status repeats once the list is used up: by default the polls give CREATED,
    // RUNNING, COMPLETED, COMPLETED. The list must hold at least one status, or size() - 1 would
    // wrap around.
    const std::string& status = bulk_life[std::min(operation.polls, bulk_life.size() - 1)];
    ++operation.polls;
    const bool completed = status == "COMPLETED";
    const bool failed = status == "FAILED";
    // Built at poll time because the server has no port until it is started. The query parameter
    // stands in the url because download() refuses a request without it.
    const std::string file_url = server->base_url() + "/bulk/" + std::to_string(index) +
                                 ".jsonl?X-Goog-Signature=test-signature";
    // A completed operation with an empty file has a null url, so a client must take that as no
    // results and not as a failure.
    std::string url =
        completed && !operation.file->empty() ? json_text(file_url) : std::string("null");
    std::string partial = failed && bulk_partial ? json_text(file_url) : std::string("null");
    return "{\"data\":{\"bulkOperation\":{\"id\":" + json_text(gid("BulkOperation", index)) +
           ",\"status\":" + json_text(status) + ",\"errorCode\":" +
           (failed && !bulk_error_code.empty() ? json_text(bulk_error_code) : std::string("null")) +
           ",\"createdAt\":" + json_text(operation.created_at) + ",\"completedAt\":" +
           (completed ? json_text(operation.created_at) : std::string("null")) +
           ",\"objectCount\":" + json_text(std::to_string(completed ? operation.objects : 0)) +
           ",\"fileSize\":" +
           (completed ? json_text(std::to_string(operation.file->size())) : std::string("null")) +
           ",\"url\":" + url + ",\"partialDataUrl\":" + partial + "}}";
  }

  // The checks run in a fixed order: scheduled failures, canned answers, the token, the request's
  // JSON, the bucket, and then the query. A canned answer therefore reaches a client even with a
  // revoked token, and a request refused before the bucket costs nothing.
  void graphql(const httplib::Request& request, httplib::Response& response) {
    const std::scoped_lock lock(mutex);
    ++counts.graphql_requests;
    // After fail_graphql_after(2, 1) two requests pass while the count goes from 2 to 0, the third
    // gets the 503, and the fourth passes because no failures are left. Canned and unauthorized
    // answers use up the count too.
    if (failures > 0 && serve_before_failing == 0) {
      --failures;
      answer(response, 503, "Service Unavailable");
      return;
    }
    if (serve_before_failing > 0) --serve_before_failing;
    if (!canned.empty()) {
      CannedAnswer next = std::move(canned.front());
      canned.pop_front();
      for (const auto& [name, value] : next.headers) response.set_header(name, value);
      answer(response, next.status, next.body);
      return;
    }
    if (!tokens.contains(request.get_header_value("X-Shopify-Access-Token"))) {
      ++counts.unauthorized;
      answer(
          response, 401,
          R"json({"errors":"[API] Invalid API key or access token (unrecognized login or wrong password)"})json");
      return;
    }
    simdjson::dom::parser parser;
    simdjson::dom::element document;
    std::string_view query;
    if (parser.parse(request.body).get(document) != simdjson::SUCCESS ||
        document["query"].get(query) != simdjson::SUCCESS) {
      answer(response, 400, R"({"errors":[{"message":"Bad request"}]})");
      return;
    }
    simdjson::dom::element variables;
    if (document["variables"].get(variables) != simdjson::SUCCESS || !variables.is_object()) {
      answer(response, 400, R"({"errors":[{"message":"variables must be an object"}]})");
      return;
    }
    // With set_bucket(100, 50, 40) two queries leave 60 and then 20, and the third is throttled
    // without being charged. Every query costs the same here, whatever it asks for.
    if (bucket && available < cost) {
      ++counts.throttled;
      answer(
          response, 200,
          R"({"errors":[{"message":"Throttled","extensions":{"code":"THROTTLED","documentation":"https://shopify.dev/api/usage/rate-limits"}}],"extensions":)" +
              extensions(cost, false) + "}");
      return;
    }
    if (bucket) available -= cost;
    std::string data;
    // Told apart by substrings, with the bulk mutation first: it carries a query as text, which
    // may itself contain "orders(".
    if (query.find("bulkOperationRunQuery") != std::string_view::npos) {
      ++counts.bulk_started;
      std::uint64_t objects = 0;
      // Counts the lines bulk_file() writes: order 5 of make_orders() gives 1 order, 3 line items
      // and 2 fulfillment line items, so 6. The count comes from the orders even when a fixed file
      // is served.
      for (const FakeOrder& order : orders) {
        objects += 1 + order.line_items.size();
        for (const FakeFulfillment& fulfillment : order.fulfillments) {
          objects += fulfillment.line_item_ids.size();
        }
      }
      // The file is rendered now, so changes to the orders after this point do not show in the
      // operation's download.
      operations.push_back(
          {fixed_file ? fixed_file : std::make_shared<const std::string>(bulk_file(orders, layout)),
           0, now, objects});
      data = "{\"data\":{\"bulkOperationRunQuery\":{\"bulkOperation\":{\"id\":" +
             json_text(gid("BulkOperation", operations.size() - 1)) +
             ",\"status\":\"CREATED\"},\"userErrors\":[]}}";
    } else if (query.find("bulkOperation(id") != std::string_view::npos) {
      std::string_view id;
      if (variables["id"].get(id) != simdjson::SUCCESS) id = {};
      data = bulk_answer(id);
    } else if (query.find("orders(") != std::string_view::npos) {
      data = orders_page(variables);
    } else if (query.find("shop {") != std::string_view::npos) {
      data = R"({"data":{"shop":{"name":"Test shop"}})";
    } else {
      answer(
          response, 200,
          R"({"errors":[{"message":"Field 'x' doesn't exist","extensions":{"code":"undefinedField"}}]})");
      return;
    }
    // The data strings leave their outermost brace open so that extensions can be added as a
    // sibling of data; the last "}" closes it. A new branch above must end its text the same way.
    answer(response, 200, data + ",\"extensions\":" + extensions(cost, true) + "}");
  }

  // Refuses every request until set_client() has given a client id. The lifetime is only reported
  // to the client: an issued token goes on working until revoke_tokens().
  void grant(const httplib::Request& request, httplib::Response& response) {
    const std::scoped_lock lock(mutex);
    ++counts.token_requests;
    if (request.get_param_value("grant_type") != "client_credentials" || client_id.empty() ||
        request.get_param_value("client_id") != client_id ||
        request.get_param_value("client_secret") != client_secret) {
      answer(response, 400,
             R"({"error":"invalid_client","error_description":"Client authentication failed"})");
      return;
    }
    const std::string token = "shpat_issued_" + std::to_string(++issued);
    tokens.insert(token);
    answer(response, 200,
           "{\"access_token\":" + json_text(token) +
               ",\"scope\":\"read_orders\",\"expires_in\":" + std::to_string(expires_in) + "}");
  }

  void download(const httplib::Request& request, httplib::Response& response) {
    std::shared_ptr<const std::string> file;
    std::size_t limit = 0;
    {
      // Held just while the file and the limit are picked. The body is sent after this handler
      // returns, from a shared pointer that keeps the text alive without the lock.
      const std::scoped_lock lock(mutex);
      ++counts.downloads;
      if (request.has_header("X-Shopify-Access-Token")) ++counts.downloads_with_token;
      const std::size_t index = std::strtoull(request.matches[1].str().c_str(), nullptr, 10);
      if (index >= operations.size() || request.get_param_value("X-Goog-Signature").empty()) {
        response.status = 403;
        response.set_content("<Error><Code>AccessDenied</Code></Error>", "application/xml");
        return;
      }
      file = operations[index].file;
      limit = file->size();
      if (truncations > 0) {
        --truncations;
        limit = std::min(limit, truncate_at);
      }
    }
    // Announces the full size even for a truncated download. At the limit the provider returns
    // false, which ends the connection early, so the client sees fewer bytes than Content-Length
    // promised. With truncate_at 100 a 5000-byte file stops after 100. Pieces are at most 64 KiB.
    response.set_content_provider(
        file->size(), "application/jsonl",
        [file, limit](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          if (offset >= limit) return false;
          const std::size_t piece = std::min({length, limit - offset, std::size_t(1) << 16});
          sink.write(file->data() + offset, piece);
          return true;
        });
  }
};

// Must run before the server starts, since it adds routes. The handlers keep a bare pointer to the
// state and the state keeps one to the server, so no request may arrive once the shop is gone.
FakeShop::FakeShop(HttpsTestServer& server) : state_(std::make_shared<State>()) {
  state_->server = &server;
  State* state = state_.get();
  server.routes().Post("/admin/api/2026-10/graphql.json",
                       [state](const httplib::Request& request, httplib::Response& response) {
                         state->graphql(request, response);
                       });
  server.routes().Post("/admin/oauth/access_token",
                       [state](const httplib::Request& request, httplib::Response& response) {
                         state->grant(request, response);
                       });
  server.routes().Get(R"(/bulk/(\d+)\.jsonl)",
                      [state](const httplib::Request& request, httplib::Response& response) {
                        state->download(request, response);
                      });
}

FakeShop::~FakeShop() = default;

void FakeShop::set_orders(std::vector<FakeOrder> orders) {
  const std::scoped_lock lock(state_->mutex);
  state_->orders = std::move(orders);
}

// Throws std::out_of_range for an index past the last order. The order keeps its place in the
// list; orders_page() sorts by the new time.
void FakeShop::change(std::size_t index, const std::string& updated_at) {
  const std::scoped_lock lock(state_->mutex);
  change_order(state_->orders.at(index), updated_at);
}

std::vector<FakeOrder> FakeShop::orders() const {
  const std::scoped_lock lock(state_->mutex);
  return state_->orders;
}

void FakeShop::accept_token(const std::string& token) {
  const std::scoped_lock lock(state_->mutex);
  state_->tokens.insert(token);
}

// Drops the token accepted from the start as well as the issued ones, so each GraphQL request that
// reaches the token check gets 401 until a token is granted or accepted again.
void FakeShop::revoke_tokens() {
  const std::scoped_lock lock(state_->mutex);
  state_->tokens.clear();
}

void FakeShop::set_client(const std::string& client_id, const std::string& client_secret,
                          int expires_in_seconds) {
  const std::scoped_lock lock(state_->mutex);
  state_->client_id = client_id;
  state_->client_secret = client_secret;
  state_->expires_in = expires_in_seconds;
}

void FakeShop::queue_graphql(CannedAnswer answer) {
  const std::scoped_lock lock(state_->mutex);
  state_->canned.push_back(std::move(answer));
}

void FakeShop::fail_graphql_after(int served, int failures) {
  const std::scoped_lock lock(state_->mutex);
  state_->serve_before_failing = served;
  state_->failures = failures;
}

void FakeShop::truncate_next_downloads(int count, std::size_t bytes) {
  const std::scoped_lock lock(state_->mutex);
  state_->truncations = count;
  state_->truncate_at = bytes;
}

void FakeShop::set_bulk_life(std::vector<std::string> statuses, std::string error_code,
                             bool partial_data) {
  const std::scoped_lock lock(state_->mutex);
  state_->bulk_life = std::move(statuses);
  state_->bulk_error_code = std::move(error_code);
  state_->bulk_partial = partial_data;
}

void FakeShop::set_bulk_layout(BulkLayout layout) {
  const std::scoped_lock lock(state_->mutex);
  state_->layout = layout;
}

void FakeShop::serve_bulk_file(std::string file) {
  const std::scoped_lock lock(state_->mutex);
  state_->fixed_file = std::make_shared<const std::string>(std::move(file));
}

// Also fills the bucket and turns throttling on. Before the first call queries are not charged,
// and answers keep reporting 2000 available.
void FakeShop::set_bucket(double maximum, double restore_rate, double query_cost) {
  const std::scoped_lock lock(state_->mutex);
  state_->bucket = true;
  state_->maximum = maximum;
  state_->restore = restore_rate;
  state_->cost = query_cost;
  state_->available = maximum;
}

// The one way the bucket refills, which keeps throttling tests free of real waiting. With a
// maximum of 100, a restore rate of 50 and 20 left, one second gives 70 and two seconds give 100,
// not 120.
void FakeShop::advance_bucket_clock(double seconds) {
  const std::scoped_lock lock(state_->mutex);
  state_->available = std::min(state_->maximum, state_->available + seconds * state_->restore);
}

void FakeShop::set_now(const std::string& now) {
  const std::scoped_lock lock(state_->mutex);
  state_->now = now;
}

void FakeShop::set_served_version(const std::string& version) {
  const std::scoped_lock lock(state_->mutex);
  state_->served_version = version;
}

FakeShop::Counts FakeShop::counts() const {
  const std::scoped_lock lock(state_->mutex);
  return state_->counts;
}

std::vector<std::string> FakeShop::page_requests() const {
  const std::scoped_lock lock(state_->mutex);
  return state_->page_requests;
}

}  // namespace service::test
