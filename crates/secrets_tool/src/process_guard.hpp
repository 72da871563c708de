// What service-secrets does to its own process before it reads a secret: no core dump of it
// (RLIMIT_CORE 0) and no other process of the same user reading its memory (not dumpable), the
// passphrase variables taken out of the environment (wiped in place, since /proc/PID/environ
// shows the initial block whatever unsetenv does), and reads of a passphrase from a descriptor
// or the terminal into guarded memory, with the terminal's echo restored on a signal.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "secret_buffer.hpp"

namespace secrets_tool {

// Turns core dumps off and makes the process undumpable (Linux; core dumps only elsewhere on
// POSIX; nothing on Windows). False when the system refused either.
bool harden_process() noexcept;

// The value of the variable `name`, copied into guarded memory, wiped where it lay and unset;
// nullopt when it is not set.
[[nodiscard]] std::optional<SecretBuffer> take_from_environment(const char* name);

// Everything that descriptor `fd` gives up to its end.
[[nodiscard]] std::expected<SecretBuffer, std::string> read_descriptor(int fd);

// Shows `prompt` on the controlling terminal (the console on Windows) and reads one line without
// echo; nullopt without a terminal. A signal that ends the program meanwhile (Ctrl-C) restores
// the terminal first and is then taken as it would have been.
[[nodiscard]] std::optional<SecretBuffer> ask_on_terminal(std::string_view prompt);

}  // namespace secrets_tool
