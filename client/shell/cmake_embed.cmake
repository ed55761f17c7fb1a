# norbe_embed_page(<symbol> <page dir> <out var> [DEPENDS ...]): runs gen_assets over
# the page folder and sets <out var> to the generated source.
function(norbe_embed_page symbol dir out)
  cmake_parse_arguments(E "" "" "DEPENDS" ${ARGN})
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/${symbol}.cpp)
  file(GLOB_RECURSE page_files CONFIGURE_DEPENDS ${dir}/*)
  add_custom_command(OUTPUT ${gen}
    COMMAND norbe_gen_assets ${dir} ${gen} ${symbol}
    DEPENDS norbe_gen_assets ${page_files} ${E_DEPENDS}
    COMMENT "Embedding page files of ${dir}"
    VERBATIM)
  set(${out} ${gen} PARENT_SCOPE)
endfunction()
