# Embeds the engine's Python scripts (src/runner/scripts/*.py) in the module.
#
# tessar_embed_scripts(<target>) generates embedded_scripts.hpp/.cpp in the
# build tree: one `std::string_view` constant per script, named after the
# file's stem, in namespace tessar::scripts. The bytes are written as
# character escapes, so no text in a script can end the literal early.
# Editing a script regenerates the sources at the next build.
#
# The same file, run with `cmake -P`, is the generator itself.

if(CMAKE_SCRIPT_MODE_FILE)
  file(GLOB scripts "${SCRIPT_DIR}/*.py")
  list(SORT scripts)
  set(header "// Generated from ${SCRIPT_DIR}/*.py; do not edit.\n#pragma once\n\n")
  string(APPEND header "#include <string_view>\n\nnamespace tessar::scripts {\n\n")
  set(source "// Generated from ${SCRIPT_DIR}/*.py; do not edit.\n")
  string(APPEND source "#include \"embedded_scripts.hpp\"\n\nnamespace tessar::scripts {\nnamespace {\n\n")
  set(definitions "")
  foreach(script IN LISTS scripts)
    get_filename_component(name "${script}" NAME_WE)
    if(NOT name MATCHES "^[a-z_][a-z0-9_]*$")
      message(FATAL_ERROR "script ${script}: the file's stem must be a C++ identifier")
    endif()
    file(READ "${script}" hex HEX)
    string(LENGTH "${hex}" hex_length)
    math(EXPR size "${hex_length} / 2")
    # Sixteen bytes to a line.
    set(bytes "")
    foreach(offset RANGE 0 ${hex_length} 32)
      string(SUBSTRING "${hex}" ${offset} 32 chunk)
      string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," chunk "${chunk}")
      string(APPEND bytes "    ${chunk}\n")
    endforeach()
    string(APPEND header "extern const std::string_view ${name};\n")
    string(APPEND source "constexpr char ${name}_bytes[] = {\n${bytes}    '\\0'};\n\n")
    string(APPEND definitions "const std::string_view ${name}{${name}_bytes, ${size}};\n")
  endforeach()
  string(APPEND header "\n}  // namespace tessar::scripts\n")
  string(APPEND source "}  // namespace\n\n${definitions}\n}  // namespace tessar::scripts\n")
  # Only what changed is rewritten, so editing one script recompiles only
  # the generated source.
  function(write_if_changed path content)
    file(WRITE "${path}.new" "${content}")
    file(COPY_FILE "${path}.new" "${path}" ONLY_IF_DIFFERENT)
    file(REMOVE "${path}.new")
  endfunction()
  write_if_changed("${OUT_DIR}/embedded_scripts.hpp" "${header}")
  write_if_changed("${OUT_DIR}/embedded_scripts.cpp" "${source}")
  return()
endif()

set(TESSAR_EMBED_SCRIPTS_GENERATOR "${CMAKE_CURRENT_LIST_FILE}")

function(tessar_embed_scripts target)
  set(script_dir "${PROJECT_SOURCE_DIR}/src/runner/scripts")
  set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/generated")
  file(GLOB scripts CONFIGURE_DEPENDS "${script_dir}/*.py")
  file(MAKE_DIRECTORY "${out_dir}")
  add_custom_command(
    OUTPUT "${out_dir}/embedded_scripts.hpp" "${out_dir}/embedded_scripts.cpp"
    COMMAND "${CMAKE_COMMAND}" "-DSCRIPT_DIR=${script_dir}" "-DOUT_DIR=${out_dir}"
            -P "${TESSAR_EMBED_SCRIPTS_GENERATOR}"
    DEPENDS ${scripts} "${TESSAR_EMBED_SCRIPTS_GENERATOR}"
    COMMENT "Embedding the engine's Python scripts"
    VERBATIM)
  target_sources(${target} PRIVATE "${out_dir}/embedded_scripts.cpp")
  target_include_directories(${target} PRIVATE "${out_dir}")
endfunction()
