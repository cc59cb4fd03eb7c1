# quillo_embed_tree makes a source folder a read-only file tree inside a library: the files' bytes
# become a generated source of the target, and a function hands them out as a base::embed::Tree
# (base/embed.h).
#
#   quillo_embed_tree(adk_extagent_prompt
#     DIR templates                        # the folder, relative to the calling directory
#     FUNCTION adk::extagent::prompt::internal::EmbeddedTemplates
#     [PREFIX templates]                   # prepended to every name ("templates/tools/bash.tmpl")
#     [PATTERNS *.tmpl])                   # which files to take (globs below DIR, default all)
#
# declares, for the target's own sources to define in a header of theirs:
#
#   namespace adk::extagent::prompt::internal { const base::embed::Tree& EmbeddedTemplates(); }
#
# Names are paths below DIR joined with "/". The source is made at build time, so changing a file
# rebuilds only that source; adding or removing one is seen when CMake runs again (the folder is
# globbed with CONFIGURE_DEPENDS, which the build checks).
#
# The same file, run with cmake -P, is the generator the build calls.

if(CMAKE_SCRIPT_MODE_FILE)
  # Generator: QUILLO_EMBED_DIR, QUILLO_EMBED_PATTERNS (separated by "|"), QUILLO_EMBED_PREFIX,
  # QUILLO_EMBED_FUNCTION, QUILLO_EMBED_OUT (QUILLO_EMBED_LISTED only marks the file list).
  string(REPLACE "|" ";" patterns "${QUILLO_EMBED_PATTERNS}")
  set(globs "")
  foreach(p IN LISTS patterns)
    list(APPEND globs "${QUILLO_EMBED_DIR}/${p}")
  endforeach()
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${QUILLO_EMBED_DIR}" ${globs})
  list(REMOVE_DUPLICATES files)
  set(names "")
  foreach(f IN LISTS files)
    if(QUILLO_EMBED_PREFIX)
      list(APPEND names "${QUILLO_EMBED_PREFIX}/${f}|${f}")
    else()
      list(APPEND names "${f}|${f}")
    endif()
  endforeach()
  # Byte order, which the tree's binary search relies on.
  list(SORT names COMPARE STRING)

  string(REGEX REPLACE "::[^:]*$" "" ns "${QUILLO_EMBED_FUNCTION}")
  string(REGEX REPLACE "^.*::" "" fn "${QUILLO_EMBED_FUNCTION}")
  set(arrays "")
  set(entries "")
  set(i 0)
  foreach(entry IN LISTS names)
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 name)
    list(GET parts 1 rel)
    file(READ "${QUILLO_EMBED_DIR}/${rel}" hex HEX)
    file(SIZE "${QUILLO_EMBED_DIR}/${rel}" size)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    # A closing 0 keeps an empty file's array legal; it is not part of the data.
    string(APPEND arrays "const unsigned char f${i}[] = {${bytes}0};\n")
    string(APPEND entries "    {\"${name}\", {reinterpret_cast<const char*>(f${i}), ${size}}},\n")
    math(EXPR i "${i} + 1")
  endforeach()
  if(i EQUAL 0)
    set(tree "static const base::embed::Tree tree;")
  else()
    set(tree "static const base::embed::File files[] = {\n${entries}  };\n  static const base::embed::Tree tree(files);")
  endif()
  set(text "// Made by the build from ${QUILLO_EMBED_DIR}; do not edit.
#include \"base/embed.h\"

namespace {
${arrays}}  // namespace

namespace ${ns} {
const base::embed::Tree& ${fn}();
const base::embed::Tree& ${fn}() {
  ${tree}
  return tree;
}
}  // namespace ${ns}
")
  file(WRITE "${QUILLO_EMBED_OUT}.tmp" "${text}")
  file(COPY_FILE "${QUILLO_EMBED_OUT}.tmp" "${QUILLO_EMBED_OUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${QUILLO_EMBED_OUT}.tmp")
  return()
endif()

set(QUILLO_EMBED_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

function(quillo_embed_tree target)
  cmake_parse_arguments(E "" "DIR;FUNCTION;PREFIX" "PATTERNS" ${ARGN})
  if(NOT E_DIR OR NOT E_FUNCTION)
    message(FATAL_ERROR "quillo_embed_tree(${target}): DIR and FUNCTION are required")
  endif()
  if(NOT E_PATTERNS)
    set(E_PATTERNS "*")
  endif()
  quillo_source_path(dir "${E_DIR}")
  set(globs "")
  foreach(p IN LISTS E_PATTERNS)
    list(APPEND globs "${dir}/${p}")
  endforeach()
  file(GLOB_RECURSE files LIST_DIRECTORIES false CONFIGURE_DEPENDS ${globs})
  string(REGEX REPLACE "[^A-Za-z0-9_]+" "_" stem "${E_FUNCTION}")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${stem}_embed.cpp")
  string(JOIN "|" patterns ${E_PATTERNS})
  # The file list is part of the command, so that removing a file makes the build run it again.
  string(MD5 listed "${files}")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND "${CMAKE_COMMAND}" "-DQUILLO_EMBED_DIR=${dir}" "-DQUILLO_EMBED_PATTERNS=${patterns}"
            "-DQUILLO_EMBED_PREFIX=${E_PREFIX}" "-DQUILLO_EMBED_FUNCTION=${E_FUNCTION}"
            "-DQUILLO_EMBED_OUT=${out}" "-DQUILLO_EMBED_LISTED=${listed}" -P "${QUILLO_EMBED_SCRIPT}"
    DEPENDS ${files} "${QUILLO_EMBED_SCRIPT}"
    COMMENT "Embedding ${E_DIR} into ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
  # Generated data: compiled on its own, not in a batch of hand-written sources.
  set_source_files_properties("${out}" TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
