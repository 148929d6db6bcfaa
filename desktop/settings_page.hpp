// The native server settings page.
#pragma once

#include <string>
#include <string_view>

namespace quillmoor::desktop {

std::string render_settings_page(std::string_view current_address, std::string_view status);

// "&" -> "&amp;", '"' -> "&quot;", "<" -> "&lt;", ">" -> "&gt;", "'" -> "&#39;".
std::string html_escape(std::string_view text);

// document.getElementById('status').textContent=<JSON string>;
std::string status_script(std::string_view text);

}  // namespace quillmoor::desktop
