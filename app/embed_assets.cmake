# Writes the asset table of the page: every file under DIST (the built web UI)
# or, when there is none yet, under FALLBACK. The bytes are pulled in by the
# assembler, so a large bundle costs no C++ compile time. Outputs are replaced
# only when they change, and a file's hash is written next to it so an edit
# that keeps the name still rebuilds the table.
cmake_minimum_required(VERSION 3.25)

if(EXISTS "${DIST}/index.html")
  set(root "${DIST}")
else()
  set(root "${FALLBACK}")
endif()

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${root}" "${root}/*")
list(SORT files)

set(asm "/* generated from ${root} */\n\t.section .rodata\n")
set(cpp "// generated from ${root}\n#include \"assets.h\"\n\nextern \"C\" {\n")
set(rows "")
set(i 0)
foreach(rel IN LISTS files)
  if(rel MATCHES "(^|/)\\." OR rel MATCHES "[\"\\\\]")
    continue()
  endif()
  file(SHA256 "${root}/${rel}" hash)
  string(APPEND asm "\t/* /${rel} ${hash} */\n\t.global kelto_asset_${i}\n\t.global kelto_asset_${i}_end\n\t.balign 16\n"
         "kelto_asset_${i}:\n\t.incbin \"${root}/${rel}\"\nkelto_asset_${i}_end:\n\t.byte 0\n")
  string(APPEND cpp "extern const unsigned char kelto_asset_${i}[];\nextern const unsigned char kelto_asset_${i}_end[];\n")
  string(APPEND rows "      {\"/${rel}\", kelto_asset_${i}, static_cast<size_t>(kelto_asset_${i}_end - kelto_asset_${i})},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND asm "\t.section .note.GNU-stack,\"\",@progbits\n")
string(APPEND cpp "}\n\nnamespace kelto::assets {\n\nconst std::vector<Asset>& all() {\n  static const std::vector<Asset> table{\n"
       "${rows}  };\n  return table;\n}\n\n}  // namespace kelto::assets\n")

file(MAKE_DIRECTORY "${OUT}")
foreach(pair "asset_blobs.S;asm" "asset_table.cpp;cpp")
  list(GET pair 0 name)
  list(GET pair 1 var)
  file(WRITE "${OUT}/${name}.new" "${${var}}")
  file(COPY_FILE "${OUT}/${name}.new" "${OUT}/${name}" ONLY_IF_DIFFERENT)
  file(REMOVE "${OUT}/${name}.new")
endforeach()
