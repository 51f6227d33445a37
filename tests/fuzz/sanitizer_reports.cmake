# The folder where the sanitizers write the reports of programs whose output no test shows
# (the API test server under pytest). MODE=clear empties it before the suites run;
# MODE=check prints every report there and fails when there is one.
if(MODE STREQUAL "clear")
  file(REMOVE_RECURSE "${DIR}")
  file(MAKE_DIRECTORY "${DIR}")
  return()
endif()
file(GLOB reports "${DIR}/*")
if(reports)
  list(LENGTH reports count)
  foreach(report ${reports})
    file(READ "${report}" text)
    message("---- ${report}\n${text}")
  endforeach()
  message(FATAL_ERROR "${count} sanitizer report(s) in ${DIR}")
endif()
message("no sanitizer reports")
