# Turns one scdoc source into a man page and its gzip-compressed form (what the package installs).
#   cmake -DSCDOC=… -DSOURCE=….scd -DPAGE=….1 -P BuildManPage.cmake
# gzip -n keeps the file name and time stamp out of the compressed file, so that rebuilding the
# page gives the same bytes.
execute_process(COMMAND "${SCDOC}" INPUT_FILE "${SOURCE}" OUTPUT_FILE "${PAGE}"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE "${PAGE}")
  message(FATAL_ERROR "scdoc failed on ${SOURCE}")
endif()
execute_process(COMMAND gzip -9 -n -c "${PAGE}" OUTPUT_FILE "${PAGE}.gz" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE "${PAGE}.gz")
  message(FATAL_ERROR "gzip failed on ${PAGE}")
endif()
