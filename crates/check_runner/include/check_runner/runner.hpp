// The check runner: runs a table of named check cases on several threads, captures each case's
// output, prints a report and turns the outcome into the process exit status.
//
//   int main(int argc, char** argv) {
//     return check_runner::run(check_runner::registered_cases(), argc, argv);
//   }
//
// Cases register themselves with a static `Registrar` (see check.hpp for the assertions they use).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace check_runner {

// One case of the table; static and immutable for the life of the process.
struct CaseDescriptor {
  std::string_view name;  // full name, such as "db::sqlite::tests::product_row_roundtrip"
  std::string_view file;  // source file as the compiler named it; reports show it relative to
                          // the repository root
  std::uint32_t line = 0;
  void (*run)() = nullptr;  // returning normally is a pass; throwing anything is a failure
  bool ignored = false;
};

// Adds a case to the process-wide table at static initialisation.
class Registrar {
 public:
  explicit Registrar(const CaseDescriptor& descriptor);
};

// Every registered case, sorted by name (byte order). Valid once static initialisation is over.
[[nodiscard]] std::span<const CaseDescriptor> registered_cases();

// Reads the command line, runs the selected cases and prints the report. Returns the exit status:
// 0 when every selected case passed, 101 when one failed or the command line was refused.
[[nodiscard]] int run(std::span<const CaseDescriptor> cases, int argc, const char* const* argv);

// Output of the running case. While capture is on it goes to the case's buffer and shows up in
// the report; otherwise, and outside any case, it goes straight to the process's stream.
void write_stdout(std::string_view text);
void write_stderr(std::string_view text);

}  // namespace check_runner
