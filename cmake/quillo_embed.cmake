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
# rebuilds only that source. The generator lists the files and the folders it read in a depfile: a
# folder's time changes when a file is added to it or removed, so the build sees that too, without
# a glob that CMake would check (a second or so of every build, even with nothing changed).
#
# The same file, run with cmake -P, is the generator the build calls.

if(CMAKE_SCRIPT_MODE_FILE)
  # Generator: QUILLO_EMBED_DIR, QUILLO_EMBED_PATTERNS (separated by "|"), QUILLO_EMBED_PREFIX,
  # QUILLO_EMBED_FUNCTION, QUILLO_EMBED_OUT; it writes QUILLO_EMBED_OUT.d as well.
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

  # The depfile: every file taken, and every folder below DIR, where an added file would show.
  file(GLOB_RECURSE below LIST_DIRECTORIES true "${QUILLO_EMBED_DIR}/*")
  set(inputs "${QUILLO_EMBED_DIR}")
  foreach(p IN LISTS below)
    if(IS_DIRECTORY "${p}")
      list(APPEND inputs "${p}")
    endif()
  endforeach()
  foreach(entry IN LISTS names)
    string(REGEX REPLACE "^.*\\|" "" rel "${entry}")
    list(APPEND inputs "${QUILLO_EMBED_DIR}/${rel}")
  endforeach()
  string(REPLACE " " "\\ " dep "${QUILLO_EMBED_OUT}")
  set(dep "${dep}:")
  foreach(p IN LISTS inputs)
    string(REPLACE " " "\\ " p "${p}")
    string(APPEND dep " \\\n  ${p}")
  endforeach()
  file(WRITE "${QUILLO_EMBED_OUT}.d" "${dep}\n")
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
  string(REGEX REPLACE "[^A-Za-z0-9_]+" "_" stem "${E_FUNCTION}")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${stem}_embed.cpp")
  string(JOIN "|" patterns ${E_PATTERNS})
  # The files are the generator's depfile inputs, not listed here: a file removed since CMake ran
  # would otherwise be a missing input that stops the build.
  add_custom_command(
    OUTPUT "${out}"
    COMMAND "${CMAKE_COMMAND}" "-DQUILLO_EMBED_DIR=${dir}" "-DQUILLO_EMBED_PATTERNS=${patterns}"
            "-DQUILLO_EMBED_PREFIX=${E_PREFIX}" "-DQUILLO_EMBED_FUNCTION=${E_FUNCTION}"
            "-DQUILLO_EMBED_OUT=${out}" -P "${QUILLO_EMBED_SCRIPT}"
    DEPENDS "${QUILLO_EMBED_SCRIPT}"
    DEPFILE "${out}.d"
    COMMENT "Embedding ${E_DIR} into ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
  # Generated data: compiled on its own, not in a batch of hand-written sources.
  set_source_files_properties("${out}" TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
