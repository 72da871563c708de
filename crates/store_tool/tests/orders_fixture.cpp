// The order files and store look-ups that the import-orders cases need:
//   orders_fixture generate rest|bulk COUNT base|changed|bad OUT
//       COUNT orders in Shopify's REST list or bulk JSON Lines shape. "changed" alters the email
//       and shipment status of every tenth order; "bad" spoils the order in the middle: its bulk
//       line is cut short, its REST element has a text where the customer id must be a number.
//   orders_fixture layout IN grouped|orders-first|children-first|shuffled OUT
//       the lines of the grouped bulk file IN in another order: every order line first, every
//       child line before the lines it is the child of, or shuffled (with a fixed seed)
//   orders_fixture cards STORE                            every card's Shopify fields, by order id
//   orders_fixture add-note STORE ORDER_ID DATE CONTENT   a note on the card of that order
//   orders_fixture show STORE ORDER_ID                    that card's debug form
//   orders_fixture count STORE                            how many cards the store holds
//   orders_fixture while-locked STORE COMMAND             runs COMMAND (a shell line) while a
//       write transaction on STORE is open, as another writer's would be; prints its exit status
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "service/db/sqlite.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#else
#include <sys/wait.h>
#endif

namespace {

namespace sq = service::db::sqlite;

const char* const kStatuses[] = {"null", "\"in_transit\"", "\"delivered\"", "\"label_printed\""};

// Ids above 2^53, so that a reader that rounds them would merge orders.
std::uint64_t order_number(std::uint64_t i) {
  return 9007199254740993ULL + i * 2;
}

std::string status_of(std::uint64_t i, bool changed) {
  if (changed && i % 10 == 0) return "\"delivered\"";
  return kStatuses[i % 4];
}

std::string email_of(std::uint64_t i, bool changed) {
  return "buyer" + std::to_string(i) +
         (changed && i % 10 == 0 ? "@changed.example" : "@example.com");
}

std::string graphql_status(const std::string& rest) {
  if (rest == "null") return "\"FULFILLED\"";
  std::string upper = rest;
  for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return upper;
}

void rest_order(std::ostream& out, std::uint64_t i, bool changed, bool cut) {
  const std::string n = std::to_string(order_number(i));
  out << "{\"id\": " << n << ", \"name\": \"#" << 1000 + i << "\", \"email\": \""
      << email_of(i, changed) << "\", \"updated_at\": \"2026-03-02T11:30:00Z\", ";
  if (cut) {
    out << "\"customer\": {\"id\": ";
    return;
  }
  out << "\"customer\": {\"id\": " << 5000 + i
      << ", \"first_name\": \"Åsa\", \"last_name\": \"Lind\"}, \"line_items\": ["
      << "{\"id\": " << 3 * i << ", \"product_id\": 632910392, \"title\": \"Headset\", "
      << "\"quantity\": 1}, {\"id\": " << 3 * i + 1
      << ", \"product_id\": null, \"title\": \"Engraving\", \"quantity\": 1}], "
      << "\"fulfillments\": [{\"id\": " << 7 * i << ", \"status\": \"success\", "
      << "\"shipment_status\": " << status_of(i, changed) << ", \"tracking_number\": \"1Z\\n"
      << i << "\", \"line_items\": [{\"id\": " << 3 * i << ", \"product_id\": 632910392}]}]}";
}

void bulk_order(std::ostream& out, std::uint64_t i, bool changed, bool cut) {
  const std::string order = "gid://shopify/Order/" + std::to_string(order_number(i));
  const std::string fulfillment = "gid://shopify/Fulfillment/" + std::to_string(7 * i);
  out << "{\"id\":\"" << order << "\",\"name\":\"#" << 1000 + i << "\",\"email\":\""
      << email_of(i, changed) << "\",\"updatedAt\":\"2026-03-02T11:30:00Z\",";
  if (cut) {
    out << "\"customer\":{\"id\":\n";
    return;
  }
  out << "\"customer\":{\"id\":\"gid://shopify/Customer/" << 5000 + i
      << "\",\"firstName\":\"Åsa\",\"lastName\":\"Lind\"},\"fulfillments\":[{\"id\":\""
      << fulfillment
      << "\",\"status\":\"SUCCESS\",\"displayStatus\":" << graphql_status(status_of(i, changed))
      << "}]}\n";
  out << "{\"id\":\"gid://shopify/LineItem/" << 3 * i
      << "\",\"title\":\"Headset\",\"quantity\":1,\"product\":{\"id\":"
      << "\"gid://shopify/Product/632910392\"},\"__parentId\":\"" << order << "\"}\n";
  out << "{\"id\":\"gid://shopify/LineItem/" << 3 * i + 1
      << "\",\"title\":\"Engraving\",\"quantity\":1,\"product\":null,\"__parentId\":\"" << order
      << "\"}\n";
  out << "{\"id\":\"gid://shopify/FulfillmentLineItem/" << i
      << "\",\"lineItem\":{\"product\":{\"id\":\"gid://shopify/Product/632910392\"}},"
      << "\"__parentId\":\"" << fulfillment << "\"}\n";
}

int generate(const std::string& format, std::uint64_t count, const std::string& variant,
             const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  const bool changed = variant == "changed";
  const std::uint64_t cut = variant == "bad" ? count / 2 : count;
  if (format == "rest") {
    out << "{\"orders\": [\n";
    for (std::uint64_t i = 0; i < count; ++i) {
      if (i != 0) out << ",\n";
      rest_order(out, i, changed, i == cut);
      // The element stays whole, so the list goes on; its customer id is text.
      if (i == cut) out << "\"x\"}}";
    }
    out << "\n]}\n";
  } else {
    for (std::uint64_t i = 0; i < count; ++i) bulk_order(out, i, changed, i == cut);
  }
  return out.good() ? 0 : 1;
}

// 0 for an order line, 1 for its child, 2 for a child of one of its fulfillments.
int depth_of(const std::string& line) {
  if (line.find("\"__parentId\"") == std::string::npos) return 0;
  return line.find("gid://shopify/FulfillmentLineItem/") != std::string::npos ? 2 : 1;
}

int layout(const std::string& in_path, const std::string& kind, const std::string& out_path) {
  std::ifstream in(in_path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const auto by_depth = [](bool deepest_first) {
    return [deepest_first](const std::string& a, const std::string& b) {
      return deepest_first ? depth_of(a) > depth_of(b) : depth_of(a) < depth_of(b);
    };
  };
  if (kind == "orders-first") {
    std::stable_sort(lines.begin(), lines.end(), by_depth(false));
  } else if (kind == "children-first") {
    std::stable_sort(lines.begin(), lines.end(), by_depth(true));
  } else if (kind == "shuffled") {
    std::mt19937 random(20260102);
    std::shuffle(lines.begin(), lines.end(), random);
  } else if (kind != "grouped") {
    return 2;
  }
  std::ofstream out(out_path, std::ios::binary);
  for (const std::string& line : lines) out << line << '\n';
  return out.good() ? 0 : 1;
}

sq::SqliteStore open(const std::string& path) {
  auto store = sq::open_file(path, {.create_if_missing = false});
  if (!store) {
    std::cerr << "orders_fixture: " << store.error().message() << '\n';
    std::exit(1);
  }
  return std::move(*store);
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // The cases compare output byte for byte; text mode would end lines in "\r\n".
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 5 && args[0] == "generate") {
    return generate(args[1], std::stoull(args[2]), args[3], args[4]);
  }
  if (args.size() == 4 && args[0] == "layout") return layout(args[1], args[2], args[3]);
  if (args.size() == 2 && args[0] == "cards") {
    auto store = open(args[1]);
    auto cards = store.read_all_cards();
    if (!cards) return 1;
    std::vector<std::string> shown;
    for (const sq::CardRow& card : *cards) {
      std::ostringstream line;
      line << card.shopify_order_id.value_or("-") << ' ' << card.shopify_order_name.value_or("-")
           << ' ' << card.email.value_or("-") << ' ' << card.shipment_status.value_or("-");
      for (const std::string& name : card.product_names) line << " [" << name << ']';
      shown.push_back(line.str());
    }
    std::sort(shown.begin(), shown.end());
    for (const std::string& line : shown) std::cout << line << '\n';
    return 0;
  }
  if (args.size() == 5 && args[0] == "add-note") {
    auto store = open(args[1]);
    auto cards = store.read_cards_by_shopify_order_ids(std::vector<std::string>{args[2]});
    if (!cards || cards->size() != 1) return 1;
    sq::CardRow card = cards->front();
    card.notes.push_back({args[3], args[4], std::nullopt});
    return store.upsert_card(card) ? 0 : 1;
  }
  if (args.size() == 3 && args[0] == "show") {
    auto store = open(args[1]);
    auto cards = store.read_cards_by_shopify_order_ids(std::vector<std::string>{args[2]});
    if (!cards) return 1;
    for (const sq::CardRow& card : *cards) std::cout << card << '\n';
    return 0;
  }
  if (args.size() == 2 && args[0] == "count") {
    auto store = open(args[1]);
    auto cards = store.read_all_cards();
    if (!cards) return 1;
    std::cout << cards->size() << '\n';
    return 0;
  }
  if (args.size() == 3 && args[0] == "while-locked") {
    auto store = open(args[1]);
    return store.with_connection([&](sqlite3& db) {
      if (sqlite3_exec(&db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return 1;
      const int status = std::system(args[2].c_str());
      sqlite3_exec(&db, "ROLLBACK", nullptr, nullptr, nullptr);
#ifdef _WIN32
      std::cout << "exit " << status << '\n';
#else
      std::cout << "exit " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1) << '\n';
#endif
      return 0;
    });
  }
  std::cerr << "usage: see the comment at the top of orders_fixture.cpp\n";
  return 2;
}
