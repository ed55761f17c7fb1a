# Runs `npm ci` only when node_modules is missing or older than package-lock.json, then marks
# the install with STAMP. Called with -DNPM=... -DUI_DIR=... -DSTAMP=...
set(_marker "${UI_DIR}/node_modules/.norbe-npm-ci")
set(_lock "${UI_DIR}/package-lock.json")
if(NOT EXISTS "${_marker}" OR "${_lock}" IS_NEWER_THAN "${_marker}")
  message(STATUS "page: npm ci")
  execute_process(
    COMMAND "${NPM}" ci --no-audit --no-fund
    WORKING_DIRECTORY "${UI_DIR}"
    RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "page: npm ci failed (${_rc})")
  endif()
  file(TOUCH "${_marker}")
endif()
# Touched only when absent or behind the install, so the page is rebuilt only after a new install.
if(NOT EXISTS "${STAMP}" OR "${_marker}" IS_NEWER_THAN "${STAMP}")
  file(TOUCH "${STAMP}")
endif()
