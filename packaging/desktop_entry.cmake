# Run by the install step: installs the launcher's desktop entry with the installed
# program's absolute path, known only then (cpack installs with a prefix of its own).
# Set before it: SONVEX_DESKTOP_TEMPLATE, SONVEX_DESKTOP_WORK (a folder of the build
# tree), SONVEX_INSTALL_BINDIR and SONVEX_INSTALL_DATADIR.
# Its names stay inside the block: the install script includes it in its own scope.
block(PROPAGATE CMAKE_INSTALL_MANIFEST_FILES)
  cmake_path(ABSOLUTE_PATH SONVEX_INSTALL_BINDIR BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}"
             NORMALIZE OUTPUT_VARIABLE bindir)
  set(program "${bindir}/sonvex")
  # Exec takes the path quoted: ", `, $ and \ get a backslash inside the quotes, and a
  # "%" (a field code) is written twice.
  set(quoted "${program}")
  foreach(c [[\]] [["]] [[`]] [[$]])
    string(REPLACE "${c}" "\\${c}" quoted "${quoted}")
  endforeach()
  string(REPLACE "%" "%%" quoted "${quoted}")
  set(SONVEX_DESKTOP_EXEC "\"${quoted}\"")
  # TryExec is a plain string value: only the backslash is escaped.
  string(REPLACE [[\]] [[\\]] SONVEX_DESKTOP_TRYEXEC "${program}")
  # One file per destination: installs to other prefixes may run at the same time.
  string(MD5 destination "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  set(entry "${SONVEX_DESKTOP_WORK}/${destination}/com.quillmar.sonvex.desktop")
  configure_file("${SONVEX_DESKTOP_TEMPLATE}" "${entry}" @ONLY)
  file(INSTALL "${entry}" DESTINATION "${CMAKE_INSTALL_PREFIX}/${SONVEX_INSTALL_DATADIR}/applications")
endblock()
