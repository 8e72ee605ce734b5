# Interoperability with Debian's uucp package as a black-box peer: each test
# builds private peer and vornlink nodes in a temporary directory, links
# them by a socat pty pair or TCP on 127.0.0.1 and compares every moved
# file byte for byte. They need root (the peer's node is handed to user
# uucp), the peer's programs and socat; without them they report skipped.
set(VORN_INTEROP ${CMAKE_CURRENT_SOURCE_DIR}/interop)

# vorn_interop_test(<name> <script> [args...] TIMEOUT <s>)
function(vorn_interop_test name script)
  cmake_parse_arguments(ARG "" "TIMEOUT" "" ${ARGN})
  vorn_integration_test(${name} COMMAND bash ${VORN_INTEROP}/${script} ${ARG_UNPARSED_ARGUMENTS}
    TIMEOUT ${ARG_TIMEOUT})
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 LABELS "integration;interop")
endfunction()

# The harness itself: two peer nodes over a pty pair and over TCP.
vorn_interop_test(interop_harness harness.sh TIMEOUT 180)
