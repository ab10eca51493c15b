# Run by cmake --install: puts the service's systemd units and its system user's sysusers.d file
# where this prefix's systemd reads them, the units with the installed binary's full path in place
# of the /usr/local/bin that the hand-copied units in deploy/ name, so that the installed units
# start what was installed. A prefix that systemd never reads (a user's own, /opt) gets them as
# examples beside the service's documents instead: units there would only mislead.
set(binary "${VANTRIQ_INSTALL_BINDIR}/vantriq-leaderboard")
if(NOT IS_ABSOLUTE "${binary}")
  set(binary "${CMAKE_INSTALL_PREFIX}/${binary}")
endif()
# systemd splits a command line at spaces unless the word is quoted; inside the quotes a quote
# and a backslash take a backslash, and a per cent sign (a specifier) is doubled.
set(exec "${binary}")
foreach(special "\\" "\"")
  string(REPLACE "${special}" "\\${special}" exec "${exec}")
endforeach()
string(REPLACE "%" "%%" exec "${exec}")
if(exec MATCHES "[ \t]")
  set(exec "\"${exec}\"")
endif()

# The folders systemd searches for a package's and for an administrator's files.
get_filename_component(prefix "${CMAKE_INSTALL_PREFIX}" REALPATH)
if(prefix STREQUAL "/usr")
  set(unit_dir "${VANTRIQ_SYSTEM_UNIT_DIR}")
  set(sysusers_dir "${VANTRIQ_SYSTEM_SYSUSERS_DIR}")
elseif(prefix STREQUAL "/usr/local")
  set(unit_dir "lib/systemd/system")
  set(sysusers_dir "lib/sysusers.d")
else()
  set(unit_dir "${VANTRIQ_EXAMPLES_DIR}/systemd")
  set(sysusers_dir "${VANTRIQ_EXAMPLES_DIR}/sysusers.d")
endif()
if(VANTRIQ_UNIT_DIR)
  set(unit_dir "${VANTRIQ_UNIT_DIR}")
endif()
foreach(dir unit_dir sysusers_dir)
  if(NOT IS_ABSOLUTE "${${dir}}")
    set(${dir} "${CMAKE_INSTALL_PREFIX}/${${dir}}")
  endif()
endforeach()

# One staging folder per destination, so that installs into several prefixes at once (cpack and a
# test's cmake --install, say) never hand each other their files.
string(MD5 destination "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
set(staging "${VANTRIQ_UNIT_STAGING}/${destination}")
file(MAKE_DIRECTORY "${staging}")
foreach(unit IN LISTS VANTRIQ_UNITS)
  get_filename_component(name "${unit}" NAME)
  file(READ "${unit}" text)
  string(REPLACE "ExecStart=/usr/local/bin/vantriq-leaderboard" "ExecStart=${exec}" text "${text}")
  # The set-up notes at the top of the file name the same binary.
  string(REPLACE "/usr/local/bin/vantriq-leaderboard" "${binary}" text "${text}")
  file(WRITE "${staging}/${name}" "${text}")
  file(INSTALL DESTINATION "${unit_dir}" TYPE FILE FILES "${staging}/${name}")
endforeach()
configure_file("${VANTRIQ_SYSUSERS}" "${staging}/vantriq-leaderboard.conf" COPYONLY)
file(INSTALL DESTINATION "${sysusers_dir}" TYPE FILE FILES "${staging}/vantriq-leaderboard.conf")
