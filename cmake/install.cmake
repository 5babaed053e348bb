# Install locations come from the path table the programs read
# (src/foundation/core/PathTable.def), so that an installed file always lies where
# its reader looks for it.
#
# The install prefix is the root under which the fixed locations lie, "/" by
# default: `cmake --install build --prefix /tmp/r` lays out /tmp/r/opt/zelmor,
# /tmp/r/etc/zelmor, ..., which the programs find with ZELMOR_ROOT=/tmp/r. DESTDIR
# works as usual on top of it.
#
# For a new component, in its CMakeLists.txt:
#   zelmor_install_program(<target> [LOCATION <Location>])
#       a program; LOCATION defaults to Programs (/opt/zelmor/bin); daemons and
#       helpers that only other programs start use Helpers (/opt/zelmor/libexec).
#   zelmor_install_library(<target> [LOCATION <Location>])
#       a shared library or plug-in; LOCATION defaults to Libraries (/opt/zelmor/lib).
#   zelmor_install_files(<Location> FILES <file>... [RENAME <name>] [PERMISSIONS <p>...])
#   zelmor_install_directory(<Location> <source-dir> [SUBDIR <name>])
#       a resource, default setting, bus policy (BusPolicy), systemd unit
#       (SystemdUnits), ... into the row named <Location>.
#   zelmor_destination(<out-var> <Location>)
#       the row's path relative to the prefix, for anything the helpers above do
#       not cover.
# A location that is missing from the table is a configure error: add its row to
# PathTable.def first (the programs then reach it as foundation::paths::Location).

# Every installed program and library, so that a build of just what is installed
# (for the install test and the package) is one target.
add_custom_target(deliverables)

set(ZELMOR_PATH_TABLE ${PROJECT_SOURCE_DIR}/src/foundation/core/PathTable.def)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ZELMOR_PATH_TABLE})
file(STRINGS ${ZELMOR_PATH_TABLE} _zelmor_rows REGEX "^ZELMOR_PATH\\(")
set(ZELMOR_LOCATIONS "")
foreach(_row IN LISTS _zelmor_rows)
    if(NOT _row MATCHES "^ZELMOR_PATH\\(([A-Za-z0-9_]+), \"(/[^\"]*)\"\\)$")
        message(FATAL_ERROR "PathTable.def: cannot read the row: ${_row}")
    endif()
    set(_name ${CMAKE_MATCH_1})
    string(REGEX REPLACE "^/+" "" _rel "${CMAKE_MATCH_2}")
    set(ZELMOR_PATH_${_name} "${_rel}")
    list(APPEND ZELMOR_LOCATIONS ${_name})
endforeach()

function(zelmor_destination out loc)
    if(NOT DEFINED ZELMOR_PATH_${loc})
        message(FATAL_ERROR "no location ${loc} in ${ZELMOR_PATH_TABLE}")
    endif()
    set(${out} "${ZELMOR_PATH_${loc}}" PARENT_SCOPE)
endfunction()

# An installed binary finds the project's shared libraries next to where the table
# puts them, relative to itself, so that a DESTDIR tree runs as it lies.
function(_zelmor_install_rpath target loc)
    file(RELATIVE_PATH _rel /${ZELMOR_PATH_${loc}} /${ZELMOR_PATH_Libraries})
    if(_rel STREQUAL "")
        set(_rel ".")
    endif()
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "\$ORIGIN/${_rel}")
endfunction()

# One installed binary target: RUNTIME for programs, LIBRARY for shared libraries and
# modules, at LOCATION or the kind's default row.
function(_zelmor_install_target target kind default_loc)
    cmake_parse_arguments(A "" "LOCATION" "" ${ARGN})
    if(NOT A_LOCATION)
        set(A_LOCATION ${default_loc})
    endif()
    zelmor_destination(dest ${A_LOCATION})
    _zelmor_install_rpath(${target} ${A_LOCATION})
    install(TARGETS ${target} ${kind} DESTINATION ${dest})
    add_dependencies(deliverables ${target})
endfunction()

function(zelmor_install_program target)
    _zelmor_install_target(${target} RUNTIME Programs ${ARGN})
endfunction()

function(zelmor_install_library target)
    _zelmor_install_target(${target} LIBRARY Libraries ${ARGN})
endfunction()

function(zelmor_install_files loc)
    cmake_parse_arguments(A "" "RENAME" "FILES;PERMISSIONS" ${ARGN})
    zelmor_destination(dest ${loc})
    set(extra "")
    if(A_RENAME)
        list(APPEND extra RENAME ${A_RENAME})
    endif()
    if(A_PERMISSIONS)
        list(APPEND extra PERMISSIONS ${A_PERMISSIONS})
    endif()
    install(FILES ${A_FILES} DESTINATION ${dest} ${extra})
endfunction()

function(zelmor_install_directory loc dir)
    cmake_parse_arguments(A "" "SUBDIR" "" ${ARGN})
    zelmor_destination(dest ${loc})
    if(A_SUBDIR)
        string(APPEND dest "/${A_SUBDIR}")
    endif()
    install(DIRECTORY ${dir}/ DESTINATION ${dest})
endfunction()

# A stripped install (`cmake --install --strip`, and the package, which strips what it
# holds) also drops the compiler's notes, as Debian's own packages do: strip alone
# keeps the .comment section the C runtime's start files bring in. Set before any
# directory makes its install rules, which take the strip command from here.
if(CMAKE_STRIP)
    set(_zelmor_strip ${PROJECT_BINARY_DIR}/strip-for-install)
    file(WRITE ${_zelmor_strip}
        "#!/bin/sh\nexec '${CMAKE_STRIP}' --remove-section=.comment --remove-section=.note \"$@\"\n")
    file(CHMOD ${_zelmor_strip} FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
        GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    set(CMAKE_STRIP ${_zelmor_strip})
endif()
