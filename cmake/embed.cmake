# Embeds text files into the binary at build time as byte arrays, reachable
# through embedded::text("<file name>"). No GLib needed, so GTK-free modules can
# serve them too.
function(embed_files target)
  set(out_dir ${CMAKE_BINARY_DIR}/generated/embedded)
  set(sources)
  set(entries "")
  set(index 0)
  foreach(file ${ARGN})
    get_filename_component(name ${file} NAME)
    set(out ${out_dir}/embedded_${index}.cpp)
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -DIN=${CMAKE_SOURCE_DIR}/${file} -DOUT=${out} -DSYMBOL=embedded_${index}
              -P ${CMAKE_SOURCE_DIR}/cmake/embed_one.cmake
      DEPENDS ${CMAKE_SOURCE_DIR}/${file} ${CMAKE_SOURCE_DIR}/cmake/embed_one.cmake
      VERBATIM)
    list(APPEND sources ${out})
    string(APPEND decls "extern const unsigned char embedded_${index}[]; extern const std::size_t embedded_${index}_size;\n")
    string(APPEND entries "    {\"${name}\", {reinterpret_cast<const char*>(embedded_${index}), embedded_${index}_size}},\n")
    math(EXPR index "${index} + 1")
  endforeach()
  file(WRITE ${out_dir}/index.cpp.in
"#include <cstddef>\n#include <string_view>\n#include <utility>\n${decls}\nnamespace embedded {\nstd::string_view text(std::string_view name) {\n  static const std::pair<std::string_view, std::string_view> table[] = {\n${entries}  };\n  for (const auto& [n, t] : table) if (n == name) return t;\n  return {};\n}\n}\n")
  configure_file(${out_dir}/index.cpp.in ${out_dir}/index.cpp COPYONLY)
  add_library(${target} STATIC ${sources} ${out_dir}/index.cpp)
endfunction()
