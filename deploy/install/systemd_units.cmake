# Run by cmake --install: writes the service's systemd units with the installed binary's full
# path in place of the /usr/local/bin that the hand-copied units in deploy/ name, so that the
# installed units start what was installed, wherever the prefix is.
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

set(unit_dir "${VANTRIQ_SYSTEMD_UNIT_DIR}")
if(NOT IS_ABSOLUTE "${unit_dir}")
  set(unit_dir "${CMAKE_INSTALL_PREFIX}/${unit_dir}")
endif()
file(MAKE_DIRECTORY "${VANTRIQ_UNIT_STAGING}")
foreach(unit IN LISTS VANTRIQ_UNITS)
  get_filename_component(name "${unit}" NAME)
  file(READ "${unit}" text)
  string(REPLACE "ExecStart=/usr/local/bin/vantriq-leaderboard" "ExecStart=${exec}" text "${text}")
  # The set-up notes at the top of the file name the same binary.
  string(REPLACE "/usr/local/bin/vantriq-leaderboard" "${binary}" text "${text}")
  file(WRITE "${VANTRIQ_UNIT_STAGING}/${name}" "${text}")
  file(INSTALL DESTINATION "${unit_dir}" TYPE FILE FILES "${VANTRIQ_UNIT_STAGING}/${name}")
endforeach()
