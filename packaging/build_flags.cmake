# SPDX-License-Identifier: MIT
# Debian's build flags, as dpkg-buildflags gives them to every Debian
# package with hardening=+all: the stack protector, fortified string and
# memory functions, format checks, and relocations made read-only and bound
# at load (relro, bind-now); and with future=+lfs, 64-bit file offsets on
# 32-bit systems (armhf), where a file past 2 GiB would otherwise fail to
# stat (64-bit systems have them already). The package ships the binaries
# of this build, so every optimised build gets them. A Debug or sanitizer
# build goes without: fortify needs optimisation, the sanitizers check more.
# -ffile-prefix-map is left out: the tests find their data through
# __FILE__.
option(LAMP_DEBIAN_BUILD_FLAGS "Build with Debian's hardening flags from dpkg-buildflags" ON)
find_program(LAMP_DPKG_BUILDFLAGS dpkg-buildflags)
if(LAMP_DEBIAN_BUILD_FLAGS AND LAMP_DPKG_BUILDFLAGS
   AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug" AND NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  foreach(kind CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env "DEB_BUILD_MAINT_OPTIONS=hardening=+all future=+lfs"
              ${LAMP_DPKG_BUILDFLAGS} --get ${kind}
      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "${LAMP_DPKG_BUILDFLAGS} --get ${kind} failed; "
        "configure with -DLAMP_DEBIAN_BUILD_FLAGS=OFF to build without Debian's flags")
    endif()
    string(REGEX REPLACE "-ffile-prefix-map=[^ ]*" "" flags "${flags}")
    set(lamp_${kind} "${flags}")
  endforeach()
  string(APPEND CMAKE_C_FLAGS " ${lamp_CPPFLAGS} ${lamp_CFLAGS}")
  string(APPEND CMAKE_CXX_FLAGS " ${lamp_CPPFLAGS} ${lamp_CXXFLAGS}")
  string(APPEND CMAKE_EXE_LINKER_FLAGS " ${lamp_LDFLAGS}")
  string(APPEND CMAKE_SHARED_LINKER_FLAGS " ${lamp_LDFLAGS}")
  string(APPEND CMAKE_MODULE_LINKER_FLAGS " ${lamp_LDFLAGS}")
endif()

# The strip of cmake --install --strip and of the package, as Debian's
# dh_strip does it (packaging/strip). Install rules take it from here, the
# top folder.
set(CMAKE_STRIP ${CMAKE_CURRENT_LIST_DIR}/strip)
