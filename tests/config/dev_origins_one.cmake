# One value of QUILLMAR_DEV_ORIGINS (-DVALUE=...), for dev_origins_test.cmake.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/dev_origins.cmake)
quillmar_dev_origins("${VALUE}" got)
message(STATUS "${got}")
