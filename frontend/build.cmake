# Builds the page into OUT: installs the locked packages when the lockfile
# changed, type-checks and bundles. One build at a time per source tree, as
# several build directories share frontend/node_modules.
file(LOCK "${SRC}/node_modules.lock" GUARD PROCESS TIMEOUT 900 RESULT_VARIABLE locked)
if(NOT locked STREQUAL "0")
  message(FATAL_ERROR "frontend: cannot lock ${SRC}/node_modules.lock: ${locked}")
endif()
set(installed "${SRC}/node_modules/.package-lock.json")
if(NOT EXISTS "${installed}" OR "${SRC}/package-lock.json" IS_NEWER_THAN "${installed}")
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund WORKING_DIRECTORY "${SRC}"
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "frontend: npm ci failed (${rc})")
  endif()
  file(TOUCH "${installed}")
endif()
execute_process(COMMAND "${SRC}/node_modules/.bin/tsc" --noEmit -p . WORKING_DIRECTORY "${SRC}"
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "frontend: type check failed")
endif()
execute_process(COMMAND "${SRC}/node_modules/.bin/vite" build --logLevel warn --outDir "${OUT}"
                WORKING_DIRECTORY "${SRC}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "frontend: vite build failed")
endif()
