# What QUILLMAR_DEV_ORIGINS accepts, and the origins it gives the build (run by ctest as
# cmake -P). A bad value stops the configuration with the value named.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/dev_origins.cmake)
set(defaults "http://localhost:3000 http://127.0.0.1:3000")
set(failures 0)
foreach(row
    "ON=>${defaults}" "on=>${defaults}" "TRUE=>${defaults}" "1=>${defaults}"
    "OFF=>" "FALSE=>" "0=>" "=>"
    "http://localhost:5173=>http://localhost:5173"
    "http://localhost:5173,http://127.0.0.1:5173=>http://localhost:5173 http://127.0.0.1:5173"
    "http://localhost:5173;http://127.0.0.1:5173=>http://localhost:5173 http://127.0.0.1:5173"
    "http://localhost:5173, http://localhost:5173=>http://localhost:5173"
    "https://dev.example.test:8443 http://[::1]:3000=>https://dev.example.test:8443 http://[::1]:3000")
  string(FIND "${row}" "=>" at)
  string(SUBSTRING "${row}" 0 ${at} value)
  math(EXPR rest "${at} + 2")
  string(SUBSTRING "${row}" ${rest} -1 expected)
  quillmar_dev_origins("${value}" got)
  if(NOT got STREQUAL expected)
    message(SEND_ERROR "\"${value}\" gave \"${got}\", not \"${expected}\"")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
# Values a browser never sends as an origin, each refused by a configuration of its own.
foreach(bad "http://localhost:5173/" "localhost:5173" "http://LOCALHOST:5173" "ftp://x"
    "http://localhost:5173/app" "http://localhost:0" "http://a\"b")
  execute_process(COMMAND ${CMAKE_COMMAND} -DVALUE=${bad}
    -P ${CMAKE_CURRENT_LIST_DIR}/dev_origins_one.cmake
    RESULT_VARIABLE status ERROR_VARIABLE error)
  if(status EQUAL 0 OR NOT error MATCHES "is not an origin")
    message(SEND_ERROR "\"${bad}\" was not refused: ${error}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} failed")
endif()
