// The library's one way to report unexpected outside data: a whole warning line on standard
// error. A host that collects output per task (the self-check runner, a service's request log)
// can route one thread's warnings elsewhere for a while.
//
//   service::warn("[shipment_projection] Unrecognized shipment_status: " + text);
//
//   {
//     service::ScopedWarningSink to_log(+[](std::string_view line) { my_log(line); });
//     derive_shipment_projection(fulfillments);  // warnings reach my_log
//   }
//
// A warning is always one line, however much outside text it quotes: control characters (C0, DEL,
// C1, U+2028, U+2029) are shown as escapes such as "\n" or "\u{85}", bytes that are not UTF-8
// as "\x{ff}", and a backslash as "\\", so that a line break and the two characters "\n" in the
// text read differently; other printable text, ASCII or not, is written as it is.
#pragma once

#include <string>
#include <string_view>

namespace service {

// Receives one warning line, line end included.
using WarningSink = void (*)(std::string_view line);

// Writes `line`, its control characters escaped, and a line end as one write, to this thread's
// sink when one is installed, else to standard error.
void warn(std::string_view line);

// `text` escaped as a warning is, so that outside text quoted in a line of a program's own
// output (an id read from a file) can neither end that line early, start a forged one nor send
// a terminal commands.
[[nodiscard]] std::string one_line(std::string_view text);

// Installs a sink for the current thread for the lifetime of the object; nests.
class ScopedWarningSink {
 public:
  explicit ScopedWarningSink(WarningSink sink) noexcept;
  ~ScopedWarningSink();
  ScopedWarningSink(const ScopedWarningSink&) = delete;
  ScopedWarningSink& operator=(const ScopedWarningSink&) = delete;

 private:
  WarningSink previous_;
};

}  // namespace service
