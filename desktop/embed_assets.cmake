# Writes the embedded asset table: every file of the web client's build output,
# pulled into read-only data with .incbin, so nothing is copied at start-up and
# nothing is read from disk at run time.
#   cmake -DDIST=<folder> -DOUT=<file.cpp> [-DFORMAT=coff] -P embed_assets.cmake
if(NOT DIST OR NOT OUT)
  message(FATAL_ERROR "embed_assets.cmake needs DIST and OUT")
endif()

set(files)
if(IS_DIRECTORY "${DIST}")
  file(GLOB_RECURSE files RELATIVE "${DIST}" "${DIST}/*")
  list(SORT files)
endif()

set(blobs "")
set(entries "")
set(index 0)
foreach(relative IN LISTS files)
  set(full "${DIST}/${relative}")
  file(SIZE "${full}" size)
  file(SHA256 "${full}" digest)
  set(symbol "qm_asset_${index}")
  if(FORMAT STREQUAL "coff")
    # PE/COFF (Windows): no section stack and no hidden symbols; GCC emits top-level
    # assembly before any code, so going back to .text restores its section.
    string(APPEND blobs
      "// ${relative} ${digest}\n"
      "__asm__(\".section .rdata$qm_assets,\\\"dr\\\"\\n\"\n"
      "        \".balign 16\\n.globl ${symbol}\\n${symbol}:\\n\"\n"
      "        \".incbin \\\"${full}\\\"\\n.byte 0\\n.text\\n\");\n"
      "extern \"C\" const char ${symbol}[];\n")
  else()
    string(APPEND blobs
      "// ${relative} ${digest}\n"
      "__asm__(\".pushsection .rodata.qm_assets,\\\"a\\\",@progbits\\n\"\n"
      "        \".balign 16\\n.globl ${symbol}\\n.hidden ${symbol}\\n${symbol}:\\n\"\n"
      "        \".incbin \\\"${full}\\\"\\n.byte 0\\n.popsection\\n\");\n"
      "extern \"C\" const char ${symbol}[];\n")
  endif()
  string(APPEND entries "    {\"${relative}\", {${symbol}, ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()

if(index EQUAL 0)
  set(table "std::span<const Asset> embedded_assets() { return {}; }\n")
else()
  set(table "namespace {\nconst Asset kAssets[] = {\n${entries}};\n}  // namespace\n\nstd::span<const Asset> embedded_assets() { return kAssets; }\n")
endif()

set(content "// Generated from the web client's build output. Do not edit.\n#include \"desktop/assets.hpp\"\n\n${blobs}\nnamespace quillmoor::desktop {\n\n${table}\n}  // namespace quillmoor::desktop\n")

include("${CMAKE_CURRENT_LIST_DIR}/../cmake/WriteIfChanged.cmake")
qm_write_if_changed("${OUT}" "${content}")
