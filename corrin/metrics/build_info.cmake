# Writes OUTPUT, the definitions of build_info.h, from the git checkout at SOURCE_DIR; when that
# is not a checkout (a source tarball), from FALLBACK_VERSION and the commit "unknown". The file
# is rewritten only when its text changes, so an unchanged build links nothing again.
# --no-optional-locks: other git users of the same checkout never meet this run's index lock.
execute_process(
  COMMAND git --no-optional-locks -C "${SOURCE_DIR}" describe --tags --always --dirty
  OUTPUT_VARIABLE version RESULT_VARIABLE describeFailed
  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
execute_process(
  COMMAND git --no-optional-locks -C "${SOURCE_DIR}" rev-parse HEAD
  OUTPUT_VARIABLE commit RESULT_VARIABLE revParseFailed
  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(describeFailed OR revParseFailed OR version STREQUAL "" OR commit STREQUAL "")
  set(version "${FALLBACK_VERSION}")
  set(commit "unknown")
endif()

set(text "// Generated at build time by corrin/metrics/build_info.cmake.
#include \"corrin/metrics/build_info.h\"

namespace kivo::metrics {

std::string_view BuildVersion() { return \"${version}\"; }
std::string_view BuildCommit() { return \"${commit}\"; }

}  // namespace kivo::metrics
")
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
