# The layer check's test. The fixture project (tests/layers/project, the real check over five
# small folders) is configured and built in a folder made afresh: its legitimate includes and
# links pass. Then each way of reaching host/ from reachability/ (whose line names core and
# clients only) is refused with its message, while only the test program is built; and each
# spelling of a stray link fails the configuration.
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

# Includes: the file written, its line, the file it reaches ("-" when it cannot be read). Each
# is written into the fixture, one target alone is built (the test program, or api's library
# for its server), and the file is taken away again.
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
  "api/server/stray.h|#include \"../routes.h\"|api/routes.h")
foreach(case IN LISTS include_cases)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 file)
  list(GET parts 1 line)
  list(GET parts 2 reached)
  set(target test_probe)
  if(file MATCHES "^api/server/")
    set(message "${server_refused}\n  ${file}: ${line}   (${reached})")
    set(target fx_api)
  elseif(reached STREQUAL "-")
    set(message "${includes_refused}\n  ${file}: ${line}   (an include the check cannot read)")
  else()
    set(message "${includes_refused}\n  ${file}: ${line}   (${reached}, while ${reach}")
  endif()
  if(line MATCHES "hosted/")
    file(CREATE_LINK ../host ${src}/reachability/hosted SYMBOLIC)
  endif()
  file(WRITE ${src}/${file} "#pragma once\n${line}\n")
  build("${file} with ${line}" "${message}" ${target})
  file(REMOVE ${src}/${file} ${src}/reachability/hosted)
endforeach()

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
