// The values of a document that simdjson's DOM parser has parsed, read straight off its tape.
//
// The parser writes a document as a tape of 64-bit words, one for each value (two for a number),
// with the value's type in the top byte, and its strings into a buffer of their own, each after
// its 32-bit length; an array or object word holds the index just past its closing word. The
// layout is documented with simdjson ("tape.md") and dom::document exposes both buffers. The
// readers visit every member of every payload, and dom::element's accessors make each visit a
// few calls that GCC does not inline, each reloading the document's buffers: read here, where
// everything inlines, a member costs a few loads.
#pragma once

#include <simdjson.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace service::sync::json_tape {

// A value's type, as the tape writes it.
enum class Type : char {
  Array = '[',
  Object = '{',
  String = '"',
  Int64 = 'l',   // an integer that fits int64_t
  Uint64 = 'u',  // an integer above INT64_MAX
  Double = 'd',
  True = 't',
  False = 'f',
  Null = 'n',
};

class Value {
 public:
  // The root value of `document`, valid until its parser parses again.
  [[nodiscard]] static Value root(const simdjson::dom::document& document) {
    return Value(document.tape.get(), document.tape.get() + 1, document.string_buf.get());
  }

  [[nodiscard]] Type type() const { return static_cast<Type>(*word_ >> 56); }
  [[nodiscard]] bool is_object() const { return type() == Type::Object; }
  [[nodiscard]] bool is_array() const { return type() == Type::Array; }
  [[nodiscard]] bool is_string() const { return type() == Type::String; }
  [[nodiscard]] bool is_null() const { return type() == Type::Null; }

  // The text of a string; false, leaving `text` as it was, for any other value.
  [[nodiscard]] bool get_string(std::string_view& text) const {
    if (!is_string()) return false;
    text = string_unchecked();
    return true;
  }
  // The number of an Int64 or Uint64 value; the type must have been checked.
  [[nodiscard]] std::int64_t int64_unchecked() const { return next_word<std::int64_t>(); }
  [[nodiscard]] std::uint64_t uint64_unchecked() const { return next_word<std::uint64_t>(); }

  // A number, boolean or null as JSON text, in the digits that simdjson's own serializer writes;
  // empty for a string, array or object.
  [[nodiscard]] std::string scalar_text() const {
    char digits[32];
    char* end = digits;
    switch (type()) {
      case Type::Int64:
        end = std::to_chars(digits, digits + sizeof digits, int64_unchecked()).ptr;
        break;
      case Type::Uint64:
        end = std::to_chars(digits, digits + sizeof digits, uint64_unchecked()).ptr;
        break;
      case Type::Double:
        end = simdjson::internal::to_chars(digits, digits + sizeof digits, next_word<double>());
        break;
      case Type::True: return "true";
      case Type::False: return "false";
      case Type::Null: return "null";
      default: return {};
    }
    return std::string(digits, end);
  }

  class Members;
  class Elements;
  // The members of an object, or the elements of an array, in order; the type must have been
  // checked.
  [[nodiscard]] Members members() const;
  [[nodiscard]] Elements elements() const;

 private:
  Value(const std::uint64_t* tape, const std::uint64_t* word, const std::uint8_t* strings)
      : tape_(tape), word_(word), strings_(strings) {}

  static constexpr std::uint64_t kPayload = 0x00FF'FFFF'FFFF'FFFF;

  template <class T>
  [[nodiscard]] T next_word() const {
    T value;
    std::memcpy(&value, word_ + 1, sizeof value);
    return value;
  }

  [[nodiscard]] std::string_view string_unchecked() const {
    const std::uint8_t* const at = strings_ + (*word_ & kPayload);
    std::uint32_t length = 0;
    std::memcpy(&length, at, sizeof length);
    return {reinterpret_cast<const char*>(at + sizeof length), length};
  }

  // The word just past this value: past its closing word for an array or object.
  [[nodiscard, gnu::always_inline]] const std::uint64_t* after() const {
    const std::uint64_t word = *word_;
    const auto type = static_cast<Type>(word >> 56);
    if (type == Type::Object || type == Type::Array) {
      return tape_ + static_cast<std::uint32_t>(word);
    }
    const bool number = type == Type::Int64 || type == Type::Uint64 || type == Type::Double;
    return word_ + 1 + static_cast<int>(number);
  }
  // The closing word of an array or object.
  [[nodiscard]] const std::uint64_t* closing() const { return after() - 1; }

  const std::uint64_t* tape_;  // the whole tape, which an array or object word indexes
  const std::uint64_t* word_;
  const std::uint8_t* strings_;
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
    // The member whose key is at `key`.
    [[nodiscard]] Member operator*() const {
      return {key_.string_unchecked(), Value(key_.tape_, key_.word_ + 1, key_.strings_)};
    }
    iterator& operator++() {
      key_.word_ = Value(key_.tape_, key_.word_ + 1, key_.strings_).after();
      return *this;
    }
    [[nodiscard]] bool operator!=(const iterator& other) const {
      return key_.word_ != other.key_.word_;
    }

   private:
    friend class Members;
    explicit iterator(Value key) : key_(key) {}
    Value key_;
  };

  [[nodiscard]] iterator begin() const {
    return iterator(Value(object_.tape_, object_.word_ + 1, object_.strings_));
  }
  [[nodiscard]] iterator end() const {
    return iterator(Value(object_.tape_, object_.closing(), object_.strings_));
  }

 private:
  friend class Value;
  explicit Members(Value object) : object_(object) {}
  Value object_;
};

class Value::Elements {
 public:
  class iterator {
   public:
    [[nodiscard]] Value operator*() const { return element_; }
    iterator& operator++() {
      element_.word_ = element_.after();
      return *this;
    }
    [[nodiscard]] bool operator!=(const iterator& other) const {
      return element_.word_ != other.element_.word_;
    }

   private:
    friend class Elements;
    explicit iterator(Value element) : element_(element) {}
    Value element_;
  };

  [[nodiscard]] iterator begin() const {
    return iterator(Value(array_.tape_, array_.word_ + 1, array_.strings_));
  }
  [[nodiscard]] iterator end() const {
    return iterator(Value(array_.tape_, array_.closing(), array_.strings_));
  }

 private:
  friend class Value;
  explicit Elements(Value array) : array_(array) {}
  Value array_;
};

inline Value::Members Value::members() const {
  return Members(*this);
}
inline Value::Elements Value::elements() const {
  return Elements(*this);
}

}  // namespace service::sync::json_tape
