# Runs the Go side of the differential check into the C++ side: both must end with status 0.
#   cmake -DGO_SIDE=<Go program> -DCHECK_SIDE=<C++ checker> -P run.cmake
execute_process(COMMAND ${GO_SIDE} COMMAND ${CHECK_SIDE} RESULTS_VARIABLE statuses)
if(NOT statuses STREQUAL "0;0")
  message(FATAL_ERROR "differential check failed (Go side; C++ side): ${statuses}")
endif()
