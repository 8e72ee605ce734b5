# Foundation: logging, configuration, files and paths, strings and time,
# and the daemon's command line.
file(GLOB FOUNDATION_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/unit/foundation_*.cpp)
vorn_unit_test(foundation_tests ${FOUNDATION_TEST_SOURCES})

vorn_integration_test(foundation_cli
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/foundation_cli.sh
  TIMEOUT 120)
