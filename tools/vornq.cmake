# vornq: queues a file transfer (work file and spooled data file) for the daemon.
add_executable(vornq ${CMAKE_CURRENT_SOURCE_DIR}/vornq.cpp)
target_link_libraries(vornq PRIVATE vorn)
