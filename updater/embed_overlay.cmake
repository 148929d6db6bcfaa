# Writes overlay_script.cpp: overlay.js as one raw string literal.
#   cmake -DIN=<overlay.js> -DOUT=<file.cpp> -P embed_overlay.cmake
file(READ "${IN}" script)
string(FIND "${script}" ")qm_overlay\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "overlay.js contains the raw string delimiter")
endif()
set(content "// Generated from updater/overlay/overlay.js. Do not edit.\n#include \"updater/overlay_script.hpp\"\n\nnamespace quillmoor::updater {\n\nstd::string_view overlay_script() {\n    static constexpr std::string_view kScript = R\"qm_overlay(${script})qm_overlay\";\n    return kScript;\n}\n\n}  // namespace quillmoor::updater\n")
include("${CMAKE_CURRENT_LIST_DIR}/../cmake/WriteIfChanged.cmake")
qm_write_if_changed("${OUT}" "${content}")
