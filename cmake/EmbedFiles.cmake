# embed_files(<target> NAMESPACE <ns> SYMBOL <name> BASE <dir> FILES <file>...)
# embed_files(<target> NAMESPACE <ns> SYMBOL <name> BASE <dir>
#             DIRECTORY <dir> DEPENDS <file>...)
# Compiles the given files into a static library <target> that exposes
#   std::span<const tolvane::EmbeddedFile> <ns>::<name>()
# with each file's path relative to BASE and its bytes.
# The second form embeds every file under DIRECTORY as the build finds it,
# for trees whose file names are known only once they are built (content
# hashes); it embeds them again whenever one of DEPENDS changes.
function(embed_files target)
  cmake_parse_arguments(EMBED "" "NAMESPACE;SYMBOL;BASE;DIRECTORY" "FILES;DEPENDS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_embedded.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DNAMESPACE=${EMBED_NAMESPACE}
            -DSYMBOL=${EMBED_SYMBOL} -DBASE=${EMBED_BASE} "-DFILES=${EMBED_FILES}"
            -DDIRECTORY=${EMBED_DIRECTORY}
            -P ${CMAKE_SOURCE_DIR}/cmake/embed_files_script.cmake
    DEPENDS ${EMBED_FILES} ${EMBED_DEPENDS} ${CMAKE_SOURCE_DIR}/cmake/embed_files_script.cmake
    COMMENT "Embedding files into ${target}"
    VERBATIM)
  add_library(${target} STATIC ${out})
  target_link_libraries(${target} PUBLIC tolvane_common)
endfunction()
