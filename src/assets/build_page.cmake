# Runs the page build into OUT_DIR. Called by the build with UI_DIR, OUT_DIR, NPM.
if(NOT EXISTS "${UI_DIR}/node_modules/.package-lock.json")
  message(FATAL_ERROR
    "The page's packages are not installed: ${UI_DIR}/node_modules is missing.\n"
    "Run `npm ci` in ui/ (scripts/setup does it), then build again.")
endif()
execute_process(
  COMMAND "${NPM}" run --silent build -- --outDir "${OUT_DIR}" --logLevel warn
  WORKING_DIRECTORY "${UI_DIR}"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "The page build failed (npm run build in ui/).")
endif()
