# Communications suites: the suite table and trace, the serial driver on
# pty pairs, named pipes and TCP over real sockets.
vorn_unit_test(lines_tests
  ${CMAKE_CURRENT_SOURCE_DIR}/unit/lines_commlib_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/unit/lines_serial_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/unit/lines_pipes_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/unit/lines_tcp_test.cpp
)
