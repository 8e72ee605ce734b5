# Raw throughput of the communications suites (pty pair, Unix socket,
# loopback TCP), and the cost of bursts of one-byte reads.
add_executable(suite_throughput ${CMAKE_CURRENT_SOURCE_DIR}/suite_throughput.cpp)
target_link_libraries(suite_throughput PRIVATE vornlinkcore)
