# The floors of the program: a module includes only its own headers, those
# of the modules below it and the machine's contract (the headers at the top
# of platform/), never a header of a floor above or the machine's inside.
#   cmake -DSOURCE_DIR=<tree> [-DSTAMP=<file>] -P floors.cmake
# Fails with each upward include named; writes STAMP when all is well.
set(below_core xferui bplus screen serial)
set(below_xferui bplus screen serial)
set(below_bplus screen serial)
set(below_screen "")
set(below_serial "")

set(faults "")
foreach(module core xferui bplus screen serial)
  set(allowed ${module} ${below_${module}})
  file(GLOB sources ${SOURCE_DIR}/${module}/*.h ${SOURCE_DIR}/${module}/*.cpp)
  foreach(source ${sources})
    file(STRINGS ${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line ${includes})
      string(REGEX REPLACE "^[^\"]*\"([^\"]*)\".*$" "\\1" header "${line}")
      set(ok FALSE)
      if(header MATCHES "^platform/[^/]+\\.h$")
        set(ok TRUE)
      elseif(header MATCHES "^([a-z]+)/[^/]+\\.h$")
        list(FIND allowed ${CMAKE_MATCH_1} at)
        if(at GREATER -1)
          set(ok TRUE)
        endif()
      elseif(header MATCHES "^tsubame_([a-z]+)_[a-z_]+\\.h$")
        # The generated texts of a module.
        list(FIND allowed ${CMAKE_MATCH_1} at)
        if(at GREATER -1)
          set(ok TRUE)
        endif()
      endif()
      # The driver's record is the driver's own: the rest read it through com.h.
      if(header STREQUAL "serial/com_record.h" AND NOT module STREQUAL "serial")
        set(ok FALSE)
      endif()
      if(NOT ok)
        file(RELATIVE_PATH shown ${SOURCE_DIR} ${source})
        list(APPEND faults "${shown} includes ${header}")
      endif()
    endforeach()
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n  " listed)
  message(FATAL_ERROR "A module includes from a floor above it or from inside the machine:\n  ${listed}\n"
    "Floors, top first: core, xferui, bplus, screen and serial, the machine's contract in platform/.")
endif()
if(STAMP)
  file(WRITE ${STAMP} "floors kept\n")
endif()
