# Run by cmake --install: writes the desktop entry with the installed command's full path,
# quoted as desktop entries quote arguments, so that any prefix, even one with spaces, works.
set(command "${VANTRIQ_INSTALL_BINDIR}/vantriq")
if(NOT IS_ABSOLUTE "${command}")
  set(command "${CMAKE_INSTALL_PREFIX}/${command}")
endif()
# Inside the quotes, these four characters take a backslash.
foreach(special "\\" "\"" "`" "$")
  string(REPLACE "${special}" "\\${special}" command "${command}")
endforeach()
set(exec "\"${command}\"")
string(REPLACE "%" "%%" exec "${exec}")
# The value is a string of the entry, whose own escape rule doubles every backslash again.
string(REPLACE "\\" "\\\\" VANTRIQ_DESKTOP_EXEC "${exec}")

set(desktop_dir "${VANTRIQ_INSTALL_DATADIR}/applications")
if(NOT IS_ABSOLUTE "${desktop_dir}")
  set(desktop_dir "${CMAKE_INSTALL_PREFIX}/${desktop_dir}")
endif()
# One staging folder per destination, so that installs into several prefixes at once (cpack and a
# test's cmake --install, say) never hand each other their entries.
string(MD5 destination "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
set(staging "${VANTRIQ_DESKTOP_STAGING}/${destination}")
configure_file("${VANTRIQ_DESKTOP_TEMPLATE}" "${staging}/${VANTRIQ_APP_ID}.desktop" @ONLY)
file(INSTALL DESTINATION "${desktop_dir}" TYPE FILE FILES "${staging}/${VANTRIQ_APP_ID}.desktop")
