/*
 * Carries a command's result to its caller: a Failure becomes lines on the error stream,
 * optionally a JSON document, and an exit status. fail() ties these together, and finish_output()
 * comes last, once everything has been written.
 */
#include "tool_support/outcome.hpp"

#include <cstdint>
#include <ostream>
#include <string_view>

namespace tool_support {

JsonDocument json_document() {
  JsonDocument document;
  document["format"] = kJsonFormat;
  return document;
}

JsonDocument error_json(const Failure& failure) {
  // An absent code or note becomes null, so the keys stay in place.
  return JsonDocument{
      {"kind", failure.kind},
      {"message", failure.message},
      {"sqlite_code", failure.sqlite_code ? JsonDocument(*failure.sqlite_code) : JsonDocument()},
      {"note", failure.note ? JsonDocument(*failure.note) : JsonDocument()}};
}

void write_json(std::ostream& out, const JsonDocument& document) {
  out << document.dump(2, ' ', false, JsonDocument::error_handler_t::replace) << '\n';
}

void report(std::ostream& err, const Failure& failure) {
  err << "error: " << failure.message << '\n';
  if (failure.note) err << "note: " << *failure.note << '\n';
}

int fail(std::ostream& out, std::ostream& err, bool json, JsonDocument document,
         const Failure& failure) {
  report(err, failure);
  if (json) {
    // `document` is a copy, so the caller's own does not gain the field.
    document["error"] = error_json(failure);
    write_json(out, document);
  }
  return failure.status;
}

int finish_output(std::ostream& out, std::ostream& err, int status, int unwritable_status) {
  // Buffered output can fail as late as this flush; an earlier failure is still recorded in the
  // stream.
  out.flush();
  if (out) return status;
  report(err, Failure{"OutputUnwritable", "cannot write to standard output", std::nullopt,
                      std::nullopt, unwritable_status});
  return unwritable_status;
}

std::string count_of(std::uint64_t count, std::string_view noun) {
  std::string text = std::to_string(count);
  text.append(" ").append(noun);
  // Zero takes the plural too: "0 orders".
  if (count != 1) text.append("s");
  return text;
}

}  // namespace tool_support
