// The update overlay's script, embedded verbatim; the web view adds it to every
// document before the document's own scripts run.
#pragma once

#include <string_view>

namespace quillmoor::updater {

std::string_view overlay_script();

}  // namespace quillmoor::updater
