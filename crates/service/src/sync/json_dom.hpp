// The values of a document that simdjson's DOM parser has parsed, through its public accessors
// (dom::element, dom::object, dom::array) only: the parser's own layout of a document may change
// in any release, its public API does not. A thin value type over dom::element, so that the
// readers' loops read as plainly as the JSON they walk.
#pragma once

#include <simdjson.h>

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace service::sync::json_dom {

enum class Type : char {
  Array,
  Object,
  String,
  Int64,   // an integer that fits int64_t
  Uint64,  // an integer above INT64_MAX
  Double,
  True,
  False,
  Null,
};

class Value {
 public:
  explicit Value(simdjson::dom::element element) noexcept : element_(element) {}

  [[nodiscard]] Type type() const {
    namespace dom = simdjson::dom;
    switch (element_.type()) {
      case dom::element_type::ARRAY: return Type::Array;
      case dom::element_type::OBJECT: return Type::Object;
      case dom::element_type::STRING: return Type::String;
      case dom::element_type::INT64: return Type::Int64;
      case dom::element_type::UINT64: return Type::Uint64;
      case dom::element_type::DOUBLE: return Type::Double;
      case dom::element_type::BOOL:
        return element_.get_bool().value_unsafe() ? Type::True : Type::False;
      case dom::element_type::NULL_VALUE: return Type::Null;
    }
    return Type::Null;
  }
  [[nodiscard]] bool is_object() const { return element_.is_object(); }
  [[nodiscard]] bool is_array() const { return element_.is_array(); }
  [[nodiscard]] bool is_string() const { return element_.is_string(); }
  [[nodiscard]] bool is_null() const { return element_.is_null(); }

  // The text of a string; false, leaving `text` as it was, for any other value.
  [[nodiscard]] bool get_string(std::string_view& text) const {
    return element_.get_string().get(text) == simdjson::SUCCESS;
  }
  // The number of an Int64 or Uint64 value; the type must have been checked.
  [[nodiscard]] std::int64_t int64_unchecked() const { return element_.get_int64().value_unsafe(); }
  [[nodiscard]] std::uint64_t uint64_unchecked() const {
    return element_.get_uint64().value_unsafe();
  }

  // A number, boolean or null as JSON text, in the digits that simdjson's own serializer writes;
  // empty for a string, array or object.
  [[nodiscard]] std::string scalar_text() const {
    char digits[24];
    switch (type()) {
      case Type::Int64:
        return std::string(digits,
                           std::to_chars(digits, digits + sizeof digits, int64_unchecked()).ptr);
      case Type::Uint64:
        return std::string(digits,
                           std::to_chars(digits, digits + sizeof digits, uint64_unchecked()).ptr);
      case Type::Double: return simdjson::minify(element_);
      case Type::True: return "true";
      case Type::False: return "false";
      case Type::Null: return "null";
      default: return {};
    }
  }

  class Members;
  class Elements;
  // The members of an object, or the elements of an array, in order; the type must have been
  // checked.
  [[nodiscard]] Members members() const;
  [[nodiscard]] Elements elements() const;

 private:
  simdjson::dom::element element_;
};

// One member of an object.
struct Member {
  std::string_view key;
  Value value;
};

class Value::Members {
 public:
  class iterator {
   public:
    [[nodiscard]] Member operator*() const { return {at_.key(), Value(at_.value())}; }
    iterator& operator++() {
      ++at_;
      return *this;
    }
    [[nodiscard]] bool operator!=(const iterator& other) const { return at_ != other.at_; }

   private:
    friend class Members;
    explicit iterator(simdjson::dom::object::iterator at) : at_(at) {}
    simdjson::dom::object::iterator at_;
  };

  [[nodiscard]] iterator begin() const { return iterator(object_.begin()); }
  [[nodiscard]] iterator end() const { return iterator(object_.end()); }

 private:
  friend class Value;
  explicit Members(simdjson::dom::object object) : object_(object) {}
  simdjson::dom::object object_;
};

class Value::Elements {
 public:
  class iterator {
   public:
    [[nodiscard]] Value operator*() const { return Value(*at_); }
    iterator& operator++() {
      ++at_;
      return *this;
    }
    [[nodiscard]] bool operator!=(const iterator& other) const { return at_ != other.at_; }

   private:
    friend class Elements;
    explicit iterator(simdjson::dom::array::iterator at) : at_(at) {}
    simdjson::dom::array::iterator at_;
  };

  [[nodiscard]] iterator begin() const { return iterator(array_.begin()); }
  [[nodiscard]] iterator end() const { return iterator(array_.end()); }

 private:
  friend class Value;
  explicit Elements(simdjson::dom::array array) : array_(array) {}
  simdjson::dom::array array_;
};

inline Value::Members Value::members() const {
  return Members(element_.get_object().value_unsafe());
}
inline Value::Elements Value::elements() const {
  return Elements(element_.get_array().value_unsafe());
}

}  // namespace service::sync::json_dom
