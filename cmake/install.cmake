# The installed layout (cmake --install, scripts/package.sh): the executable in bin/, the window
# module in lib/orvane/, the AI runtime content in share/orvane/ai/, and what a desktop needs to
# list the application (entry, icons, AppStream metadata, manual page). The executable finds the
# module and the runtime content from its own location, so the prefix is free.
set(ORVANE_APP_ID app.orvane.Orvane)
set(_pk_src ${CMAKE_SOURCE_DIR}/packaging)
set(_pk_out ${CMAKE_BINARY_DIR}/packaging)

# Made at build time: the 256 px icon from the SVG, and the compressed manual page and changelog
# (gzip -n: no name or time stamp, so the bytes depend on the text only).
find_program(RSVG_CONVERT_PROGRAM rsvg-convert)
find_program(GZIP_PROGRAM gzip REQUIRED)
set(_pk_outputs ${_pk_out}/orvane.1.gz ${_pk_out}/changelog.gz)
add_custom_command(
  OUTPUT ${_pk_out}/orvane.1.gz ${_pk_out}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_pk_out}
  COMMAND sh -c "${GZIP_PROGRAM} -9nc \"$1\" >\"$2\" && ${GZIP_PROGRAM} -9nc \"$3\" >\"$4\"" sh
          ${_pk_src}/orvane.1 ${_pk_out}/orvane.1.gz ${_pk_src}/changelog ${_pk_out}/changelog.gz
  DEPENDS ${_pk_src}/orvane.1 ${_pk_src}/changelog
  VERBATIM)
if(RSVG_CONVERT_PROGRAM)
  add_custom_command(
    OUTPUT ${_pk_out}/${ORVANE_APP_ID}.png
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_pk_out}
    COMMAND ${RSVG_CONVERT_PROGRAM} -w 256 -h 256 -o ${_pk_out}/${ORVANE_APP_ID}.png ${_pk_src}/orvane.svg
    DEPENDS ${_pk_src}/orvane.svg
    VERBATIM)
  list(APPEND _pk_outputs ${_pk_out}/${ORVANE_APP_ID}.png)
else()
  message(WARNING "rsvg-convert is missing: the installation gets no 256 px icon. "
    "Run scripts/install-deps.sh (it installs librsvg2-bin) and configure again.")
endif()
add_custom_target(orvane_desktop_files ALL DEPENDS ${_pk_outputs})

install(TARGETS orvane RUNTIME DESTINATION bin)
if(TARGET orvane_window)
  install(TARGETS orvane_window LIBRARY DESTINATION lib/orvane)
endif()
install(DIRECTORY ${CMAKE_BINARY_DIR}/ai/ DESTINATION share/orvane/ai
  PATTERN ".built" EXCLUDE
  PATTERN "__pycache__" EXCLUDE
  PATTERN "*.tmp" EXCLUDE)
install(FILES ${_pk_src}/${ORVANE_APP_ID}.desktop DESTINATION share/applications)
install(FILES ${_pk_src}/${ORVANE_APP_ID}.metainfo.xml DESTINATION share/metainfo)
install(FILES ${_pk_src}/orvane.svg DESTINATION share/icons/hicolor/scalable/apps RENAME ${ORVANE_APP_ID}.svg)
if(RSVG_CONVERT_PROGRAM)
  install(FILES ${_pk_out}/${ORVANE_APP_ID}.png DESTINATION share/icons/hicolor/256x256/apps)
endif()
install(FILES ${_pk_out}/orvane.1.gz DESTINATION share/man/man1)
install(FILES ${_pk_src}/copyright ${_pk_out}/changelog.gz DESTINATION share/doc/orvane)
