# The clock setter against the time-service simulator over ptys, with a
# fake system clock; and the simulator as a program for end-to-end runs.
vorn_unit_test(clock_tests
  ${CMAKE_CURRENT_SOURCE_DIR}/unit/clock_nbstime.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tools/timesvc.cpp)
