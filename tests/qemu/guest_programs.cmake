# SPDX-License-Identifier: MIT
# The guest programs run in a bare initramfs: static, built from the port
# library's sources (inpout32_core and posix must exist). Included by
# tests/qemu and by the cross build (tests/cross/project), which builds
# them for another architecture's guest.
function(lamp_guest_program program)
  get_target_property(library inpout32_core SOURCE_DIR)
  get_target_property(port_sources inpout32_core SOURCES)
  list(APPEND port_sources out32.cpp)
  list(TRANSFORM port_sources PREPEND ${library}/)
  add_executable(${program} ${ARGN} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${program}.cpp ${port_sources})
  target_include_directories(${program} PRIVATE ${library}/include
    $<TARGET_PROPERTY:inpout32_core,INCLUDE_DIRECTORIES>)
  target_link_libraries(${program} PRIVATE posix)
  target_compile_definitions(${program} PRIVATE INPOUT32_BUILDING)
  target_link_options(${program} PRIVATE -static)
  set_target_properties(${program} PROPERTIES AUTOMOC OFF)
endfunction()
