# Modems: modem files, chat scripts, dialing and answering through the
# modem emulator, port suspension across processes, and vornctl.

# The modem emulator: a library for the tests and a program for tests that
# run daemons as processes.
add_library(modememu STATIC ${CMAKE_CURRENT_SOURCE_DIR}/tools/modememu.cpp)
target_include_directories(modememu PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tools)
target_link_libraries(modememu PUBLIC Threads::Threads util)
add_executable(modememu_program ${CMAKE_CURRENT_SOURCE_DIR}/tools/modememu_main.cpp)
set_target_properties(modememu_program PROPERTIES OUTPUT_NAME modememu)
target_link_libraries(modememu_program PRIVATE modememu)

vorn_unit_test(modems_tests
  ${CMAKE_CURRENT_SOURCE_DIR}/unit/modem_files_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/unit/modem_script_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/unit/modem_dial_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/unit/modem_suspend_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/unit/modem_vornctl_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/unit/modem_emulator_test.cpp
)
target_link_libraries(modems_tests PRIVATE modememu)
target_compile_definitions(modems_tests PRIVATE VORNCTL_PATH="$<TARGET_FILE:vornctl>"
                                                MODEMEMU_PATH="$<TARGET_FILE:modememu_program>")
add_dependencies(modems_tests vornctl modememu_program)
