// Writing JSON text for the few small documents the library sends or stores (a queued edit's
// payload, a request body): strings and integers only, so the library does not take a second
// JSON library for writing beside the one it reads with.
#pragma once

#include <string>
#include <string_view>

namespace service::detail {

// Appends `text`, which must be valid UTF-8, as a JSON string: quoted, with the quotation mark,
// the backslash and every control character escaped.
void append_json_string(std::string& out, std::string_view text);

}  // namespace service::detail
