#include "service/diagnostics.hpp"

#include <cstdint>
#include <cstdio>
#include <string>

namespace service {
namespace {
thread_local WarningSink current_sink = nullptr;

// The code point of the well-formed UTF-8 sequence at the start of `text` and its length, or a
// length of 0 when the bytes there are not one (overlong forms and surrogates included).
struct Decoded {
  char32_t code_point = 0;
  std::size_t length = 0;
};

Decoded decode_one(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  // Sequence length, payload bits of the lead byte, and the least code point of that length.
  struct Form {
    std::size_t length;
    std::uint8_t lead_bits;
    char32_t smallest;
  };
  Form form{};
  if (lead >= 0xc2 && lead <= 0xdf) {
    form = {2, 0x1f, 0x80};
  } else if (lead >= 0xe0 && lead <= 0xef) {
    form = {3, 0x0f, 0x800};
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    form = {4, 0x07, 0x10000};
  } else {
    return {};
  }
  const std::size_t length = form.length;
  char32_t code_point = lead & form.lead_bits;
  const char32_t smallest = form.smallest;
  if (text.size() < length) return {};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0u) != 0x80u) return {};
    code_point = (code_point << 6) | (byte(i) & 0x3fu);
  }
  if (code_point < smallest || code_point > 0x10ffff ||
      (code_point >= 0xd800 && code_point <= 0xdfff)) {
    return {};
  }
  return {code_point, length};
}

// Characters that move the cursor, end a line or drive a terminal rather than show a glyph.
bool is_control(char32_t code_point) {
  return code_point < 0x20 || (code_point >= 0x7f && code_point <= 0x9f) || code_point == 0x2028 ||
         code_point == 0x2029;
}

void append_hex(std::string& out, std::string_view open, std::uint32_t value) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%x", static_cast<unsigned>(value));
  out += open;
  out += digits;
  out += '}';
}

}  // namespace

std::string one_line(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 1);
  while (!line.empty()) {
    const Decoded decoded = decode_one(line);
    if (decoded.length == 0) {
      append_hex(out, "\\x{", static_cast<std::uint8_t>(line.front()));
      line.remove_prefix(1);
      continue;
    }
    if (decoded.code_point == '\\') {
      out += "\\\\";
    } else if (!is_control(decoded.code_point)) {
      out.append(line.substr(0, decoded.length));
    } else if (decoded.code_point == '\n') {
      out += "\\n";
    } else if (decoded.code_point == '\r') {
      out += "\\r";
    } else if (decoded.code_point == '\t') {
      out += "\\t";
    } else {
      append_hex(out, "\\u{", static_cast<std::uint32_t>(decoded.code_point));
    }
    line.remove_prefix(decoded.length);
  }
  return out;
}

void warn(std::string_view line) {
  // One buffer, one write: lines from several threads must not interleave.
  std::string whole = one_line(line);
  whole += '\n';
  if (current_sink != nullptr) {
    current_sink(whole);
  } else {
    std::fwrite(whole.data(), 1, whole.size(), stderr);
  }
}

ScopedWarningSink::ScopedWarningSink(WarningSink sink) noexcept : previous_(current_sink) {
  current_sink = sink;
}

ScopedWarningSink::~ScopedWarningSink() {
  current_sink = previous_;
}

}  // namespace service
