# The endpoint release file sets the console pins: one JSON file, an array
# of four sets (the current release first), each mapping a platform name to
# its members' SHA-256 digests. Checked here, when the build is configured,
# and embedded as bytes. Without a file the build pins nothing and every
# hosted package is refused.
set(QUARRIX_ENDPOINT_RELEASE_SETS "" CACHE FILEPATH "JSON file of the four endpoint release file sets")

set(quarrix_release_members_darwin
    package/quarrix-agent package/quarrix-agent.manifest.json package/quarrix-agent.manifest.sig
    package/quarrix-release package/quarrix-sessiond package/quarrix-sessiond.manifest.json
    package/quarrix-sessiond.manifest.sig package/install-foundation.py package/release-public.pem)
set(quarrix_release_members_linux-amd64
    package/quarrix-agent package/quarrix-agent-portable.service package/quarrix-agent.manifest.json
    package/quarrix-agent.manifest.sig package/quarrix-ownerd.service package/quarrix-ownerd.socket
    package/quarrix-release package/quarrix-sessiond package/quarrix-sessiond.manifest.json
    package/quarrix-sessiond.manifest.sig package/quarrix-sessiond.service
    package/quarrix-sessiond.socket package/install-linux-foundation.sh package/release-public.pem)
set(quarrix_release_members_windows-amd64
    package/SHA256SUMS package/bin/quarrix-agent-windows-amd64.exe
    package/bin/quarrix-release-windows-amd64.exe package/bin/quarrix-sessiond-windows-amd64.exe
    package/windows/Advance-QuarrixPairing.ps1 package/windows/Complete-QuarrixNativeOwnerSetup.ps1
    package/windows/Complete-QuarrixOwnerSetup.ps1 package/windows/Diagnose-QuarrixFoundation.ps1
    package/windows/Enable-QuarrixNativeOwner.ps1 package/windows/Enable-QuarrixOwnerSSH.ps1
    package/windows/Install-QuarrixFoundation.ps1 package/windows/Invoke-QuarrixEndpoint.ps1
    package/windows/Recover-QuarrixPairedServices.ps1
    package/windows/Repair-QuarrixUnpairedNamespace.ps1
    package/windows/Test-QuarrixPrerequisites.ps1 package/windows/Update-QuarrixPaired.ps1
    package/windows/quarrix-agent.manifest.json package/windows/quarrix-agent.manifest.sig
    package/windows/quarrix-sessiond.manifest.json package/windows/quarrix-sessiond.manifest.sig
    package/windows/release-public.pem)
set(quarrix_release_members_darwin-amd64 ${quarrix_release_members_darwin})
set(quarrix_release_members_darwin-arm64 ${quarrix_release_members_darwin})

function(quarrix_check_release_sets file)
  file(READ "${file}" doc)
  string(JSON type ERROR_VARIABLE err TYPE "${doc}")
  if(err OR NOT type STREQUAL "ARRAY")
    message(FATAL_ERROR "${file}: want a JSON array of four release file sets")
  endif()
  string(JSON count LENGTH "${doc}")
  if(NOT count EQUAL 4)
    message(FATAL_ERROR "${file}: want four release file sets, found ${count}")
  endif()
  foreach(i RANGE 3)
    string(JSON type TYPE "${doc}" ${i})
    if(NOT type STREQUAL "OBJECT")
      message(FATAL_ERROR "${file}: set ${i} is not an object")
    endif()
    string(JSON nplat LENGTH "${doc}" ${i})
    if(nplat EQUAL 0)
      continue()
    endif()
    math(EXPR last "${nplat} - 1")
    foreach(p RANGE ${last})
      string(JSON platform MEMBER "${doc}" ${i} ${p})
      if(NOT DEFINED quarrix_release_members_${platform})
        message(FATAL_ERROR "${file}: set ${i}: unknown platform ${platform}")
      endif()
      set(want ${quarrix_release_members_${platform}})
      string(JSON nmem LENGTH "${doc}" ${i} ${platform})
      list(LENGTH want nwant)
      if(NOT nmem EQUAL nwant)
        message(FATAL_ERROR "${file}: set ${i} ${platform}: ${nmem} members, want ${nwant}")
      endif()
      foreach(path IN LISTS want)
        string(JSON hash ERROR_VARIABLE err GET "${doc}" ${i} ${platform} ${path})
        if(err OR NOT hash MATCHES "^[0-9a-f]+$")
          message(FATAL_ERROR "${file}: set ${i} ${platform}: ${path} missing or not lowercase hex")
        endif()
        string(LENGTH "${hash}" len)
        if(NOT len EQUAL 64)
          message(FATAL_ERROR "${file}: set ${i} ${platform}: ${path} is not a SHA-256")
        endif()
        # Scripts, service units and the release key are the same in every
        # release; a set that differs there was made wrongly.
        if(path MATCHES "\\.(py|sh|ps1|service|socket|pem)$")
          set(key "quarrix_shared_${platform}_${path}")
          if(DEFINED ${key} AND NOT "${${key}}" STREQUAL "${hash}")
            message(FATAL_ERROR "${file}: ${platform} ${path} differs between releases")
          endif()
          set(${key} "${hash}")
        endif()
      endforeach()
    endforeach()
  endforeach()
endfunction()

set(release_sets_cpp "${CMAKE_CURRENT_BINARY_DIR}/release_sets.cpp")
if(QUARRIX_ENDPOINT_RELEASE_SETS)
  quarrix_check_release_sets("${QUARRIX_ENDPOINT_RELEASE_SETS}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${QUARRIX_ENDPOINT_RELEASE_SETS}")
  file(READ "${QUARRIX_ENDPOINT_RELEASE_SETS}" sets_hex HEX)
else()
  string(HEX "[{},{},{},{}]" sets_hex)
endif()
string(LENGTH "${sets_hex}" n)
math(EXPR sets_size "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," sets_array "${sets_hex}")
file(WRITE "${release_sets_cpp}.tmp" "// Generated when the build is configured.
#include \"internal/opsbootstrap/internal.h\"

namespace quarrix::opsbootstrap {
namespace {
const unsigned char kSets[] = {${sets_array}0x00};
}  // namespace

std::string_view BuiltInReleaseSetsJSON() {
  return {reinterpret_cast<const char*>(kSets), ${sets_size}};
}

}  // namespace quarrix::opsbootstrap
")
file(COPY_FILE "${release_sets_cpp}.tmp" "${release_sets_cpp}" ONLY_IF_DIFFERENT)
