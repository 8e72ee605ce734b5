# File transfer: requests and their limits, the transfer steps against a
# scripted protocol, the queueing command, and two nodes in one
# conversation over socketpairs, ptys and proxies that add noise or cut
# the line.
vorn_unit_test(xfer_tests
  ${CMAKE_CURRENT_SOURCE_DIR}/unit/xfer_requests.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/unit/xfer_steps.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/unit/xfer_vornq.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/unit/xfer_conversation.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/unit/xfer_support.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/unit/proto_harness.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/unit/testline.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tools/noiseproxy.cpp)
add_dependencies(xfer_tests vornq)
target_compile_definitions(xfer_tests PRIVATE VORNQ_PATH="$<TARGET_FILE:vornq>")
