# The layer check's test. The fixture project (tests/layers/project, the real check over five
# small folders) is configured and built in a folder made afresh: its legitimate includes and
# links pass. Then each way of reaching host/ from reachability/ (whose line names core and
# clients only) is refused with its message, while only the test program is built; sources
# outside the folders of the table fail the configuration; and each spelling of a stray link
# fails the configuration.
#
# cmake -DPAGORA_SOURCE_DIR=<source root> -DWORK=<scratch folder> -DGENERATOR=<generator>
#       -DCXX=<C++ compiler> -P run_cases.cmake
cmake_minimum_required(VERSION 3.25)
set(src ${WORK}/src)
set(bin ${WORK}/build)
file(REMOVE_RECURSE ${WORK})
file(COPY ${CMAKE_CURRENT_LIST_DIR}/project/ DESTINATION ${src})

set(failures "")

# Runs a command in `bin`; `outcome` is "pass" or the text its output must hold on failure.
function(expect what outcome)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(outcome STREQUAL "pass")
    if(NOT rc EQUAL 0)
      string(APPEND failures "${what}: failed, but should pass:\n${out}\n")
    endif()
  elseif(rc EQUAL 0)
    string(APPEND failures "${what}: passed, but should be refused with \"${outcome}\"\n")
  else()
    # CMake indents and wraps a message's lines: white space is compared as one space.
    string(REGEX REPLACE "[ \t\r\n]+" " " flat_out "${out}")
    string(REGEX REPLACE "[ \t\r\n]+" " " flat_outcome "${outcome}")
    string(FIND "${flat_out}" "${flat_outcome}" at)
    if(at EQUAL -1)
      string(APPEND failures "${what}: refused without \"${outcome}\":\n${out}\n")
    endif()
  endif()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

macro(configure what outcome)
  expect("${what}" "${outcome}" ${CMAKE_COMMAND} -S ${src} -B ${bin} -G ${GENERATOR}
         -DCMAKE_CXX_COMPILER=${CXX} -DPAGORA_SOURCE_DIR=${PAGORA_SOURCE_DIR} ${ARGN})
endmacro()
macro(build what outcome target)
  expect("${what}" "${outcome}" ${CMAKE_COMMAND} --build ${bin} --target ${target})
endmacro()

set(includes_refused "includes outside the table of folders (CMakeLists.txt, PAGORA_USES_<folder>):")
set(server_refused "the HTTP server (api/server/) includes the application around it:")
set(links_refused "links outside the table of folders (CMakeLists.txt, PAGORA_USES_<folder>):")
set(reach "reachability/ may include core clients)")

# The legitimate project: every include form of folders its line names, and a link to one.
configure("the fixture" pass -DFIXTURE_LINK= -DFIXTURE_HOST_INCLUDE_DIR=OFF)
build("the fixture's test program" pass test_probe)
configure("a link to a folder the line names" pass -DFIXTURE_LINK=fx_core)
configure("the fixture again" pass -DFIXTURE_LINK=)

# Includes: the file written, its text, the file it reaches ("-" when it cannot be read), and
# the line the refusal shows when it is not the text itself. In the text <NL> and <CR> stand
# for line ends, <LB> for "[". Each is written into the fixture, one target alone is built (the
# test program, or api's library for its server), and the file is taken away again.
set(include_cases
  "reachability/stray.h|#include \"host/services.h\"|host/services.h"
  "reachability/stray.h|#include <host/services.h>|host/services.h"
  "reachability/stray.h|#include \"../host/services.h\"|host/services.h"
  "reachability/stray.h|#include \"./../api/../host/services.h\"|host/services.h"
  "reachability/stray.h|  #  include<host/services.h>|host/services.h"
  "reachability/stray.h|%:include \"host/services.h\"|host/services.h"
  "reachability/sub/stray.h|#include \"../../host/services.h\"|host/services.h"
  "reachability/stray.cpp|#include \"../host/not_there.h\"|host/not_there.h"
  "reachability/stray.h|#include HOST_SERVICES|-"
  "reachability/stray.h|#include \"reachability/hosted/services.h\"|host/services.h"
  "api/server/stray.h|#include \"../routes.h\"|api/routes.h"
  # Comments are white space to the compiler, line ends are of three kinds, a backslash joins
  # lines, and the check's own lists take no line for two.
  "reachability/stray.h|/* */ #include \"host/services.h\"|host/services.h"
  "reachability/stray.h|#/**/include/* \"core/core.h\" */\"host/services.h\"|host/services.h"
  "reachability/stray.h|/* a<NL> */ #include \"host/services.h\"|host/services.h| */ #include \"host/services.h\""
  "reachability/stray.h|#include /* a<NL> */ \"host/services.h\"|-|#include /* a"
  "reachability/stray.h|// a<CR>#include \"host/services.h\"|host/services.h|#include \"host/services.h\""
  "reachability/stray.h|#inc\\<NL>lude \"host/services.h\"|host/services.h|#include \"host/services.h\""
  "reachability/stray.h|#include \"core/core.h\" // <LB><NL>#include \"host/services.h\"|host/services.h|#include \"host/services.h\"")
foreach(case IN LISTS include_cases)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 file)
  list(GET parts 1 line)
  list(GET parts 2 reached)
  set(shown "${line}")
  list(LENGTH parts n)
  if(n GREATER 3)
    list(GET parts 3 shown)
  endif()
  string(REPLACE "<NL>" "\n" line "${line}")
  string(REPLACE "<CR>" "\r" line "${line}")
  string(REPLACE "<LB>" "[" line "${line}")
  set(target test_probe)
  if(file MATCHES "^api/server/")
    set(message "${server_refused}\n  ${file}: ${line}   (${reached})")
    set(target fx_api)
  elseif(reached STREQUAL "-")
    set(message "${includes_refused}\n  ${file}: ${shown}   (an include the check cannot read)")
  else()
    set(message "${includes_refused}\n  ${file}: ${shown}   (${reached}, while ${reach}")
  endif()
  if(line MATCHES "hosted/")
    file(CREATE_LINK ../host ${src}/reachability/hosted SYMBOLIC)
  endif()
  file(WRITE ${src}/${file} "#pragma once\n${line}\n")
  build("${file} with ${shown}" "${message}" ${target})
  file(REMOVE ${src}/${file} ${src}/reachability/hosted)
endforeach()

# Comments and directives of folders the line names pass, also a directive in a comment's text.
file(WRITE ${src}/reachability/fine.h [=[#pragma once
// #include "host/services.h"
#include "core/core.h" /* not host/services.h */
/* a comment */ #include "clients/client.h"
#  /* */ include /**/ <vector> // ]
#include "clients/client.h" // [
#include "core/core.h"
]=])
build("includes with comments of folders the line names" pass test_probe)
file(REMOVE ${src}/reachability/fine.h)

# A folder of sources without a line, even header-only and added without any CMake change, fails
# the next build's configuration, naming it; so does a source file at the root. Folders without
# sources and build folders in the source tree pass.
set(unlisted_refused "sources without a line in the table of folders (CMakeLists.txt, PAGORA_USES_<folder>):")
file(WRITE ${src}/gadget/relay.h "#pragma once\n#include \"host/services.h\"\n")
file(WRITE ${src}/.hidden/deep/relay.h "#pragma once\n")
build("header-only folders without a line"
  "${unlisted_refused}\n  .hidden/   (add it to PAGORA_FOLDERS with its line, PAGORA_USES_.hidden)\n  gadget/   (add it to PAGORA_FOLDERS with its line, PAGORA_USES_gadget)" test_probe)
file(REMOVE_RECURSE ${src}/gadget ${src}/.hidden)
file(WRITE ${src}/stray.cpp "int stray;\n")
configure("a source file at the root" "${unlisted_refused}\n  stray.cpp   (a source file outside every folder)")
file(REMOVE ${src}/stray.cpp)
file(WRITE ${src}/docs/notes.md "notes\n")
file(WRITE ${src}/build-side/CMakeCache.txt "\n")
file(WRITE ${src}/build-side/generated/x.cpp "int x;\n")
file(WRITE ${src}/out/CMakeFiles/3.25.1/CompilerIdCXX/CMakeCXXCompilerId.cpp "int x;\n")
configure("folders without sources, hidden and build folders" pass)
file(REMOVE_RECURSE ${src}/docs ${src}/build-side ${src}/out)

# A bare name found through an include folder that leads into host/.
file(WRITE ${src}/reachability/stray.h "#pragma once\n#include \"services.h\"\n")
build("a bare name beside reachability's files only" pass test_probe)
configure("host/ as an include folder of reachability" pass -DFIXTURE_HOST_INCLUDE_DIR=ON)
build("a bare name found in host/ through an include folder"
  "${includes_refused}\n  reachability/stray.h: #include \"services.h\"   (host/services.h, while ${reach}" test_probe)
file(REMOVE ${src}/reachability/stray.h)
configure("the fixture without the include folder" pass -DFIXTURE_HOST_INCLUDE_DIR=OFF)
build("the fixture after the refusals" pass test_probe)

# Links: each spelling of a link to host/'s library.
foreach(link fx_host fx::host "$<TARGET_FILE:fx_host>" "$<LINK_ONLY:fx_host>" -lfx_host)
  configure("a link to ${link}" "${links_refused}\n  reachability/CMakeLists.txt: fx_reachability links ${link} (host/)   (reachability/ may use core clients)"
            -DFIXTURE_LINK=${link})
endforeach()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
file(REMOVE_RECURSE ${WORK})
