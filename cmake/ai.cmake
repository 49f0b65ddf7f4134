# The "ai" folder beside the executable (where Environment looks for the runtime manifest,
# bundles, requirement lists and service scripts), built by ai/build_runtime.py.
find_program(ORVANE_RECIPE_PYTHON NAMES python3.11 python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT ORVANE_RECIPE_PYTHON)
  find_program(ORVANE_RECIPE_PYTHON NAMES python3 REQUIRED)
endif()
file(GLOB_RECURSE ORVANE_AI_INPUTS CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/ai/build_runtime.py
  ${CMAKE_SOURCE_DIR}/ai/installer/*
  ${CMAKE_SOURCE_DIR}/ai/runtime/*
  ${CMAKE_SOURCE_DIR}/ai/services/*.py)
list(FILTER ORVANE_AI_INPUTS EXCLUDE REGEX "__pycache__")
set(ORVANE_AI_STAMP ${CMAKE_CURRENT_BINARY_DIR}/ai/.built)
add_custom_command(
  OUTPUT ${ORVANE_AI_STAMP}
  COMMAND ${ORVANE_RECIPE_PYTHON} ${CMAKE_SOURCE_DIR}/ai/build_runtime.py
          --out ${CMAKE_CURRENT_BINARY_DIR}/ai --requirements ${ORVANE_AI_REQUIREMENTS}
  COMMAND ${CMAKE_COMMAND} -E touch ${ORVANE_AI_STAMP}
  DEPENDS ${ORVANE_AI_INPUTS}
  COMMENT "AI runtime folder (${ORVANE_AI_REQUIREMENTS} requirements)"
  VERBATIM)
add_custom_target(orvane_ai ALL DEPENDS ${ORVANE_AI_STAMP})
add_dependencies(orvane orvane_ai)
