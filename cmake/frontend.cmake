# The front-end: built with npm when it can be, turned into a C++ source of byte arrays, and
# linked into the executable as orvane_assets. Without npm or its modules (or with
# ORVANE_FRONTEND=OFF) a small placeholder page is embedded instead, so the build never needs
# the network.
#
# This file is also its own generator: cmake -DDIST=<dir> -DOUT=<file.cpp> -P frontend.cmake

if(CMAKE_SCRIPT_MODE_FILE)
  function(content_type path out)
    string(TOLOWER "${path}" p)
    set(t "application/octet-stream")
    if(p MATCHES "\\.html$")
      set(t "text/html; charset=utf-8")
    elseif(p MATCHES "\\.js$|\\.mjs$")
      set(t "text/javascript; charset=utf-8")
    elseif(p MATCHES "\\.css$")
      set(t "text/css; charset=utf-8")
    elseif(p MATCHES "\\.json$")
      set(t "application/json")
    elseif(p MATCHES "\\.svg$")
      set(t "image/svg+xml")
    elseif(p MATCHES "\\.png$")
      set(t "image/png")
    elseif(p MATCHES "\\.jpe?g$")
      set(t "image/jpeg")
    elseif(p MATCHES "\\.ico$")
      set(t "image/x-icon")
    elseif(p MATCHES "\\.woff2$")
      set(t "font/woff2")
    elseif(p MATCHES "\\.woff$")
      set(t "font/woff")
    elseif(p MATCHES "\\.ttf$")
      set(t "font/ttf")
    elseif(p MATCHES "\\.txt$")
      set(t "text/plain; charset=utf-8")
    endif()
    set(${out} "${t}" PARENT_SCOPE)
  endfunction()

  set(code "// Generated from the front-end build; do not edit.\n#include \"shell/assets.h\"\n\nnamespace {\n")
  set(table "")
  if(DIST AND EXISTS "${DIST}/index.html")
    file(GLOB_RECURSE files RELATIVE "${DIST}" "${DIST}/*")
    list(SORT files)
  else()
    set(files "")
  endif()
  set(i 0)
  foreach(rel ${files})
    file(READ "${DIST}/${rel}" hex HEX)
    string(LENGTH "${hex}" n)
    math(EXPR size "${n} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(APPEND code "const unsigned char a${i}[] = {\n${bytes}0};\n")
    content_type("${rel}" ct)
    string(APPEND table "    {\"/${rel}\", \"${ct}\", {reinterpret_cast<const char*>(a${i}), ${size}}},\n")
    math(EXPR i "${i} + 1")
  endforeach()
  if(i EQUAL 0)
    # Shown when the front-end could not be built: still a page, so the bridge stays usable.
    # scripts/run.sh looks for this exact text in the binary to refuse starting it.
    string(APPEND code "const char placeholder[] = R\"(<!doctype html><html class=\"dark\"><head><meta charset=\"utf-8\"><title>Orvane</title></head>"
      "<body style=\"background:#0f182b;color:#9ca3af;font:12px sans-serif;display:flex;align-items:center;justify-content:center;height:100vh;margin:0\">"
      "<div id=\"splash\">Starting Orvane&hellip; (the front-end was not built into this binary)</div></body></html>)\";\n")
    set(table "    {\"/index.html\", \"text/html; charset=utf-8\", {placeholder, sizeof placeholder - 1}},\n")
  endif()
  string(APPEND code "}  // namespace\n\nnamespace orvane::assets {\nconst orvane::shell::AssetList& frontend() {\n"
    "    static const orvane::shell::AssetList list{\n${table}    };\n    return list;\n}\n}  // namespace orvane::assets\n")
  file(WRITE "${OUT}.tmp" "${code}")
  file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
  return()
endif()

# The window is a module beside the executable, loaded only in window mode, so that browser
# mode does not carry WebKitGTK's memory. It calls back into the executable's own symbols.
if(TARGET PkgConfig::GTK3 AND TARGET PkgConfig::WEBKIT AND TARGET orvane_shell)
  pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
  add_library(orvane_window MODULE ${CMAKE_SOURCE_DIR}/src/shell/gtk_window.cpp)
  target_compile_definitions(orvane_window PRIVATE ORVANE_WINDOW_MODULE=1)
  target_include_directories(orvane_window PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(orvane_window PRIVATE ${ORVANE_WARNINGS})
  target_link_libraries(orvane_window PRIVATE PkgConfig::GTK3 PkgConfig::WEBKIT PkgConfig::X11
    nlohmann_json::nlohmann_json fmt::fmt)
  # pkg-config names every library GTK and WebKitGTK build on; the module records only those it
  # calls, so that starting the window maps fewer of them and the package depends on fewer.
  target_link_options(orvane_window PRIVATE -Wl,--as-needed)
  set_target_properties(orvane_window PROPERTIES PREFIX "" OUTPUT_NAME "orvane-window"
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  target_compile_definitions(orvane_shell PRIVATE ORVANE_WINDOW_MODULE_NAME="orvane-window.so")
  target_link_libraries(orvane_shell PUBLIC ${CMAKE_DL_LIBS})
  # The executable is declared after this file is read.
  function(_orvane_wire_window)
    set_target_properties(orvane PROPERTIES ENABLE_EXPORTS ON)
    add_dependencies(orvane orvane_window)
  endfunction()
  cmake_language(DEFER CALL _orvane_wire_window)
endif()

# Browser tests now and then read state that the page does not show (which clips are sounding).
# A front-end built in Vite's "e2e" mode puts such hooks on window (frontend/src/lib/testHooks.ts);
# any other build is the product bundle, which holds none of them. The browser tests run against
# the test flavour, a Debug tree, so Debug trees embed the e2e build unless told otherwise;
# scripts/build.sh test also asks for it by name.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(_fe_hooks_default ON)
else()
  set(_fe_hooks_default OFF)
endif()
option(ORVANE_FRONTEND_TEST_HOOKS "Embed the front-end built with the browser tests' hooks" ${_fe_hooks_default})
if(ORVANE_FRONTEND_TEST_HOOKS)
  set(_fe_mode e2e)
else()
  set(_fe_mode production)
endif()

set(_fe_src ${CMAKE_SOURCE_DIR}/frontend)
set(_fe_out ${CMAKE_BINARY_DIR}/frontend)
set(_fe_cpp ${_fe_out}/assets.cpp)
find_program(NPM_PROGRAM npm)

if(ORVANE_FRONTEND AND NPM_PROGRAM AND EXISTS ${_fe_src}/node_modules/.bin/vite)
  file(GLOB_RECURSE _fe_inputs CONFIGURE_DEPENDS
    ${_fe_src}/src/* ${_fe_src}/public/* ${_fe_src}/index.html ${_fe_src}/package.json
    ${_fe_src}/package-lock.json ${_fe_src}/vite.config.ts ${_fe_src}/tsconfig.json
    ${_fe_src}/tailwind.config.js ${_fe_src}/postcss.config.js)
  add_custom_command(
    OUTPUT ${_fe_out}/dist.stamp
    COMMAND ${NPM_PROGRAM} run --silent build -- --mode ${_fe_mode} --outDir ${_fe_out}/dist --emptyOutDir --logLevel warn
    COMMAND ${CMAKE_COMMAND} -E touch ${_fe_out}/dist.stamp
    WORKING_DIRECTORY ${_fe_src}
    DEPENDS ${_fe_inputs}
    COMMENT "Building the front-end"
    VERBATIM)
  add_custom_command(
    OUTPUT ${_fe_cpp}
    COMMAND ${CMAKE_COMMAND} -DDIST=${_fe_out}/dist -DOUT=${_fe_cpp} -P ${CMAKE_SOURCE_DIR}/cmake/frontend.cmake
    DEPENDS ${_fe_out}/dist.stamp ${CMAKE_SOURCE_DIR}/cmake/frontend.cmake
    COMMENT "Embedding the front-end"
    VERBATIM)
else()
  if(ORVANE_FRONTEND)
    # Loud on purpose: the binary would start and show only a placeholder page.
    message(WARNING "The front-end cannot be built (npm or frontend/node_modules is missing): this binary "
      "embeds a placeholder page instead of the user interface. Run scripts/install-deps.sh (it runs "
      "npm ci in frontend/) and configure again.")
  endif()
  add_custom_command(
    OUTPUT ${_fe_cpp}
    COMMAND ${CMAKE_COMMAND} -DOUT=${_fe_cpp} -P ${CMAKE_SOURCE_DIR}/cmake/frontend.cmake
    DEPENDS ${CMAKE_SOURCE_DIR}/cmake/frontend.cmake
    VERBATIM)
endif()

add_library(orvane_assets STATIC ${_fe_cpp})
target_include_directories(orvane_assets PRIVATE ${CMAKE_SOURCE_DIR}/src)
