// A URL as error texts and debug forms show it.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace service::net::http::detail {

// The URL without its query and fragment: a signed download URL carries its signature there.
[[nodiscard]] inline std::string shown_url(std::string_view url) {
  return std::string(url.substr(0, std::min(url.find('?'), url.find('#'))));
}

}  // namespace service::net::http::detail
