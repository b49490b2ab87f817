# The development servers' origins a build admits, from QUILLMAR_DEV_ORIGINS: ON (or any
# CMake true value) for the local development server on port 3000, OFF (or false) for
# none, or a list of origins separated by commas, semicolons or spaces, such as
# "http://localhost:5173,http://127.0.0.1:5173" for a Vite dev server. Each must be an
# origin as a browser sends it: scheme, host and port, no path, no trailing slash.
# Sets out_var to the origins, separated by spaces; stops the configuration on a bad one.
function(quillmar_dev_origins value out_var)
  set(defaults "http://localhost:3000 http://127.0.0.1:3000")
  string(TOUPPER "${value}" upper)
  if(upper MATCHES "^(ON|YES|TRUE|Y|1)$")
    set(${out_var} "${defaults}" PARENT_SCOPE)
    return()
  endif()
  if(upper MATCHES "^(OFF|NO|FALSE|N|0|IGNORE|NOTFOUND|)$" OR upper MATCHES "-NOTFOUND$")
    set(${out_var} "" PARENT_SCOPE)
    return()
  endif()
  string(REGEX REPLACE "[,; ]+" ";" entries "${value}")
  set(origins "")
  foreach(origin IN LISTS entries)
    if(origin STREQUAL "")
      continue()
    endif()
    if(NOT origin MATCHES "^https?://([a-z0-9]([a-z0-9-]*[a-z0-9])?(\\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)*|\\[[0-9a-f:.]+\\])(:[1-9][0-9]*)?$")
      message(FATAL_ERROR "QUILLMAR_DEV_ORIGINS: \"${origin}\" is not an origin as a browser "
        "sends it (http://host:port in lower case, no path), nor ON or OFF")
    endif()
    list(APPEND origins "${origin}")
  endforeach()
  list(REMOVE_DUPLICATES origins)
  list(JOIN origins " " joined)
  set(${out_var} "${joined}" PARENT_SCOPE)
endfunction()
