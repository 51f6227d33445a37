# Fails when a source file of FOLDER includes a file of a folder that FOLDER's line of the
# table does not name, or when the HTTP server (api/server/) includes a file of the
# application around it. scripts/layers.cmake runs it, one folder at a time.
#
# Directives are found the way the compiler finds them: a line ends at any line end (\n, \r\n
# or \r), a backslash at the end of a line joins the next one to it, and comments count as
# white space: before the "#", between it and "include", before the name, and where a comment
# begun on an earlier line ends. Directives in comments are read too. A directive whose name
# follows a comment that runs on to the next line cannot be read and is refused.
#
# An include is resolved the way the compiler does: a quoted name first beside the including
# file, then (quoted or in angle brackets) in each include folder in turn; the first file that
# exists counts, through any symbolic link. A name found nowhere counts for the folders it
# spells beside the including file and from the source root. An include whose operand is not
# a written name (a macro) cannot be checked and is refused.
#
# -DSRC_DIR=<source root> -DFOLDER=<folder> -DUSES=<folder>,<folder>... (what it may include
# besides itself) -DFOLDERS=<every folder of the table, comma-separated>
# -DINCLUDE_DIRS=<dir>|<dir>... (the include folders, in the order the compiler searches them)
# -DSTAMP=<file to touch>
cmake_minimum_required(VERSION 3.25)
string(REPLACE "," ";" folders "${FOLDERS}")
string(REPLACE "," ";" uses "${USES}")
string(REPLACE "|" ";" include_dirs "${INCLUDE_DIRS}")
if(NOT FOLDER IN_LIST folders)
  message(FATAL_ERROR "check_layers: ${FOLDER} is no folder of the table (${FOLDERS})")
endif()
file(REAL_PATH "${SRC_DIR}" root)
set(allowed ${FOLDER} ${uses})
string(REPLACE ";" " " named "${uses}")
if(NOT named)
  set(named "nothing")
endif()

# The path of `file` below the source root ("" when outside) and the folder of the table
# holding it ("" when none).
macro(place_of file)
  set(rel "")
  set(place "")
  cmake_path(IS_PREFIX root "${file}" NORMALIZE inside)
  if(inside)
    file(RELATIVE_PATH rel "${root}" "${file}")
    string(REGEX REPLACE "/.*" "" first "${rel}")
    if(first IN_LIST folders)
      set(place ${first})
    endif()
  endif()
endmacro()

string(ASCII 11 vt)
string(ASCII 12 ff)
set(space "[ \t${vt}${ff}]")
set(directive "^${space}*(#|%:)${space}*include(_next)?")
# While a file is cut into lines, CMake's list characters stand aside.
string(ASCII 1 semicolon_aside)
string(ASCII 2 open_aside)
string(ASCII 3 close_aside)
set(errors "")
set(server_errors "")
file(GLOB_RECURSE files LIST_DIRECTORIES false
  ${root}/${FOLDER}/*.h ${root}/${FOLDER}/*.hh ${root}/${FOLDER}/*.hpp ${root}/${FOLDER}/*.hxx
  ${root}/${FOLDER}/*.inc ${root}/${FOLDER}/*.ipp ${root}/${FOLDER}/*.c ${root}/${FOLDER}/*.cc
  ${root}/${FOLDER}/*.cpp ${root}/${FOLDER}/*.cxx)
foreach(f ${files})
  file(READ ${f} text)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\r" "\n" text "${text}")
  string(REGEX REPLACE "\\\\${space}*\n" "" text "${text}")
  if(NOT text MATCHES "include")
    continue()
  endif()
  string(REPLACE ";" "${semicolon_aside}" text "${text}")
  string(REPLACE "[" "${open_aside}" text "${text}")
  string(REPLACE "]" "${close_aside}" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  list(FILTER lines INCLUDE REGEX "(#|%:).*include")
  if(NOT lines)
    continue()
  endif()
  file(RELATIVE_PATH frel "${root}" "${f}")
  get_filename_component(fdir "${f}" DIRECTORY)
  foreach(line IN LISTS lines)
    string(REPLACE "${semicolon_aside}" ";" line "${line}")
    string(REPLACE "${open_aside}" "[" line "${line}")
    string(REPLACE "${close_aside}" "]" line "${line}")
    # Comments are white space. A line that is no directive so may still be one where a
    # comment begun on an earlier line ends (the text up to that end is comment then).
    string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" " " code "${line}")
    if(NOT code MATCHES "${directive}")
      string(REGEX REPLACE "^.*\\*/" " " code "${code}")
      if(NOT code MATCHES "${directive}")
        continue()
      endif()
    endif()
    if(NOT code MATCHES "${directive}${space}*([<\"])([^>\"]*)[>\"]")
      string(APPEND errors "  ${frel}: ${line}   (an include the check cannot read)\n")
      continue()
    endif()
    set(name "${CMAKE_MATCH_4}")
    set(places "")
    if(CMAKE_MATCH_3 STREQUAL "\"")
      set(places "${fdir}")
    endif()
    list(APPEND places ${include_dirs})
    # The file the compiler takes, or every place the name would lead to.
    set(reached "")
    foreach(p IN LISTS places)
      if(EXISTS "${p}/${name}" AND NOT IS_DIRECTORY "${p}/${name}")
        file(REAL_PATH "${p}/${name}" reached)
        break()
      endif()
    endforeach()
    if(reached)
      set(reached_list "${reached}")
    else()
      # Found nowhere (not written yet, or outside the project): what the name spells from
      # the including file's folder and from the source root.
      set(reached_list "")
      if(CMAKE_MATCH_3 STREQUAL "\"")
        cmake_path(SET c NORMALIZE "${fdir}/${name}")
        list(APPEND reached_list "${c}")
      endif()
      cmake_path(SET c NORMALIZE "${root}/${name}")
      list(APPEND reached_list "${c}")
    endif()
    foreach(c IN LISTS reached_list)
      place_of("${c}")
      if(place AND NOT place IN_LIST allowed)
        string(APPEND errors "  ${frel}: ${line}   (${rel}, while ${FOLDER}/ may include ${named})\n")
        break()
      endif()
      # Inside api/: the HTTP server (api/server/) knows the web application around it only
      # through its own interface, so it includes nothing of api/ outside api/server/.
      if(frel MATCHES "^api/server/" AND rel MATCHES "^api/" AND NOT rel MATCHES "^api/server/")
        string(APPEND server_errors "  ${frel}: ${line}   (${rel})\n")
        break()
      endif()
    endforeach()
  endforeach()
endforeach()
if(errors)
  message(FATAL_ERROR "includes outside the table of folders (CMakeLists.txt, PAGORA_USES_<folder>):\n${errors}")
endif()
if(server_errors)
  message(FATAL_ERROR "the HTTP server (api/server/) includes the application around it:\n${server_errors}")
endif()
file(TOUCH ${STAMP})
