# Throughput of the packet protocols over a pty pair and a socketpair.
add_executable(bench_protocols
  ${CMAKE_CURRENT_SOURCE_DIR}/protocols.cpp
  ${CMAKE_SOURCE_DIR}/tests/unit/proto_harness.cpp
  ${CMAKE_SOURCE_DIR}/tests/unit/testline.cpp
  ${CMAKE_SOURCE_DIR}/tests/tools/noiseproxy.cpp)
target_include_directories(bench_protocols PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(bench_protocols PRIVATE vornlinkcore)
