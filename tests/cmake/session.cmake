# Session layer: system selection and work scan, startup handshake, login,
# host status file, system locks and command execution.
vorn_unit_test(session_tests
  ${CMAKE_CURRENT_SOURCE_DIR}/unit/session_support.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/unit/session_lock.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/unit/session_hostatus.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/unit/session_execute.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/unit/session_scan.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/unit/session_login.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/unit/session_handshake.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/unit/session_messages.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/unit/testline.cpp
)
