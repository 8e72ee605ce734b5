# Hosts, users, permissions, file-name mapping and call windows.
vorn_unit_test(tables_tests
  ${CMAKE_CURRENT_SOURCE_DIR}/unit/tables_hostable.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/unit/tables_usertabl.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/unit/tables_security.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/unit/tables_mapping.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/unit/tables_checktim.cpp)
