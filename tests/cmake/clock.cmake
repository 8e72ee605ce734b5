# The clock setter against the time-service simulator over ptys, with a
# fake system clock; and the simulator as a program for end-to-end runs.
vorn_unit_test(clock_tests
  ${CMAKE_CURRENT_SOURCE_DIR}/unit/clock_nbstime.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tools/timesvc.cpp)

# The simulator as a program (prints the pty slave it serves on), and the
# preloaded library that keeps a daemon under test off the real clock.
add_executable(timesvc
  ${CMAKE_CURRENT_SOURCE_DIR}/tools/timesvc_main.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tools/timesvc.cpp)
target_include_directories(timesvc PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tools)
target_link_libraries(timesvc PRIVATE Threads::Threads util)
add_library(vornfakeclock SHARED ${CMAKE_CURRENT_SOURCE_DIR}/tools/fakeclock.cpp)
set_target_properties(vornfakeclock PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

# Master runs of vornlink against the simulator through a direct modem file,
# with the fake clock preloaded: the clock set, no header, the entry called
# once outside its window.
vorn_integration_test(clock_e2e
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/clock_e2e.sh
  TIMEOUT 240)
