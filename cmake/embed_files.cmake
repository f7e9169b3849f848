# Writes a C++ source that holds every file below SOURCE_DIR as a byte array, for the function
# quarvel::app::webAssetFiles(). Run as: cmake -DSOURCE_DIR=... -DOUTPUT=... -P embed_files.cmake
file(GLOB_RECURSE files RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*")
list(SORT files)
set(body "")
set(table "")
set(i 0)
foreach(rel IN LISTS files)
  if(IS_DIRECTORY "${SOURCE_DIR}/${rel}")
    continue()
  endif()
  file(READ "${SOURCE_DIR}/${rel}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "static const char kFile${i}[] = {${bytes} 0};\n")
  string(APPEND table "      {\"${rel}\", std::string_view(kFile${i}, ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()
set(content "// Generated from web/ by cmake/embed_files.cmake; do not edit.
#include \"app/web_assets.h\"

namespace quarvel::app {
namespace {
${body}}  // namespace

const std::vector<EmbeddedFile>& webAssetFiles() {
  static const std::vector<EmbeddedFile> files = {
${table}  };
  return files;
}

}  // namespace quarvel::app
")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${content}")
