# cmake -DTORTURE_DB=... -DWORK_DIR=... -P torture_db_keeps_existing_files.cmake:
# torture_db on a new path writes an SQLite file and exits 0; run again on the
# same path it exits 1 with its message and leaves the file as it was.
set(path "${WORK_DIR}/torture.db")
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

execute_process(COMMAND "${TORTURE_DB}" "${path}" RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "torture_db on a new path: exit status ${status}")
endif()
# "SQLite format 3" and its NUL: the header of every SQLite database file.
file(READ "${path}" header LIMIT 16 HEX)
if(NOT header STREQUAL "53514c69746520666f726d6174203300")
  message(FATAL_ERROR "torture_db wrote no SQLite file: its first bytes are ${header}")
endif()

file(SHA256 "${path}" written)
execute_process(COMMAND "${TORTURE_DB}" "${path}" RESULT_VARIABLE status ERROR_VARIABLE err OUTPUT_VARIABLE out)
file(SHA256 "${path}" after)
if(NOT status EQUAL 1 OR NOT err MATCHES "the file exists; not overwriting it" OR NOT out STREQUAL "")
  message(FATAL_ERROR "torture_db on an existing file: exit status ${status}, stderr \"${err}\", stdout \"${out}\"")
endif()
if(NOT written STREQUAL after)
  message(FATAL_ERROR "torture_db changed the existing file")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
