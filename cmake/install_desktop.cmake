# Install step: writes the bundle's desktop entry, pointing at the installed executable.
# QUILLMAR_APP_ID and QUILLMAR_DESKTOP_IN are set by the install(CODE) before this.
set(BUNDLE "${CMAKE_INSTALL_PREFIX}")
set(APP_ID "${QUILLMAR_APP_ID}")
set(entry "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/applications/${QUILLMAR_APP_ID}.desktop")
message(STATUS "Installing: ${entry}")
configure_file("${QUILLMAR_DESKTOP_IN}" "${entry}" @ONLY)
