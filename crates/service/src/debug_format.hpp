// Debug forms of the library's records, shared by every module's operator<<:
//
//   DebugStruct(out, "ProductRow").field("product_id", row.product_id).field("name", row.name);
//
// prints `ProductRow { product_id: "P-1", name: "Headset" }`. Texts are quoted (std::quoted),
// absent values print as None, present ones as Some(...), lists in brackets.
#pragma once

#include <concepts>
#include <cstdint>
#include <iomanip>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace service::detail {

template <class T>
void write_debug(std::ostream& out, const T& value);

template <class T>
void write_debug(std::ostream& out, const std::optional<T>& value) {
  if (!value) {
    out << "None";
    return;
  }
  out << "Some(";
  write_debug(out, *value);
  out << ')';
}

template <class T>
void write_debug(std::ostream& out, const std::vector<T>& values) {
  out << '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out << ", ";
    write_debug(out, values[i]);
  }
  out << ']';
}

template <class T>
void write_debug(std::ostream& out, const T& value) {
  if constexpr (std::convertible_to<const T&, std::string_view>) {
    out << std::quoted(std::string_view(value));
  } else if constexpr (std::same_as<T, bool>) {
    out << (value ? "true" : "false");
  } else {
    out << value;
  }
}

class DebugStruct {
 public:
  DebugStruct(std::ostream& out, std::string_view name) : out_(out) { out_ << name; }
  DebugStruct(const DebugStruct&) = delete;
  DebugStruct& operator=(const DebugStruct&) = delete;
  ~DebugStruct() { out_ << (first_ ? "" : " }"); }

  template <class T>
  DebugStruct& field(std::string_view name, const T& value) {
    out_ << (first_ ? " { " : ", ") << name << ": ";
    write_debug(out_, value);
    first_ = false;
    return *this;
  }

 private:
  std::ostream& out_;
  bool first_ = true;
};

}  // namespace service::detail
