# Installs the parse gate's locked packages when the lockfile changed, then
# touches STAMP. Several build trees share SRC/node_modules: one at a time.
file(LOCK "${SRC}/node_modules.lock" GUARD PROCESS TIMEOUT 900 RESULT_VARIABLE locked)
if(NOT locked STREQUAL "0")
  message(FATAL_ERROR "powershell gate: cannot lock ${SRC}/node_modules.lock: ${locked}")
endif()
set(installed "${SRC}/node_modules/.package-lock.json")
if(NOT EXISTS "${installed}" OR "${SRC}/package-lock.json" IS_NEWER_THAN "${installed}")
  # Only the grammar's WebAssembly build is used: no install script runs.
  execute_process(COMMAND "${NPM}" ci --ignore-scripts --no-audit --no-fund
                  WORKING_DIRECTORY "${SRC}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "powershell gate: npm ci failed (${rc})")
  endif()
  file(TOUCH "${installed}")
endif()
file(TOUCH "${STAMP}")
