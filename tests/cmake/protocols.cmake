# Packet protocols g, G, v, f, t and e: wire vectors, the g window machine
# against a scripted peer, two ends over socketpairs and ptys, line noise.
vorn_unit_test(proto_tests
  ${CMAKE_CURRENT_SOURCE_DIR}/unit/proto_vectors.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/unit/proto_gmachine.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/unit/proto_twoend.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/unit/proto_noise.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/unit/proto_harness.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/unit/testline.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tools/noiseproxy.cpp)
