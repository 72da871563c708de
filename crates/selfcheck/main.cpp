// service-selfcheck: runs the library's check cases and reports which passed.
#include "check_runner/runner.hpp"

int main(int argc, char** argv) {
  return check_runner::run(check_runner::registered_cases(), argc, argv);
}
