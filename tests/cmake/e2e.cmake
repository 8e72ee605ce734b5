# Two-node tests: two vornlink processes, each with its own configuration
# and spool, linked by a pty pair, the namedpipes suite or TCP on loopback,
# exchanging files queued with vornq (tests/e2e/).

# A relay that freezes a line after a number of bytes, for the stop tests.
add_executable(holdrelay ${CMAKE_CURRENT_SOURCE_DIR}/e2e/holdrelay.cpp)
target_link_libraries(holdrelay PRIVATE vorn)

# Conversations over each link, with each protocol the link offers; once
# with the option "multitask" on both nodes.
foreach(run IN ITEMS "pty;g" "pty;G" "pty;f" "pipes;t" "pipes;e" "tcp;t" "tcp;e" "tcp;t;multitask")
  list(JOIN run "_" name)
  vorn_integration_test(e2e_conversation_${name}
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/conversation.sh ${run}
    TIMEOUT 150)
endforeach()

# A stop request in the middle of a file, and a copy the receiver cannot
# store, on each link.
foreach(run IN ITEMS "pty;g" "pty;f" "pipes;e" "tcp;t")
  list(JOIN run "_" name)
  vorn_integration_test(e2e_stop_${name}
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/stop.sh ${run}
    TIMEOUT 150)
endforeach()

# vornctl suspends and resumes a slave waiting on a pty port, and a master
# of the same node borrows the port.
vorn_integration_test(e2e_vornctl_pty
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/vornctl.sh
  TIMEOUT 150)

# The README's main command: the sample nodes of examples/ exchange files.
vorn_integration_test(e2e_demo
  COMMAND bash ${CMAKE_SOURCE_DIR}/demo.sh
  TIMEOUT 120)

# One master run calls three systems over different links in turn.
vorn_integration_test(e2e_rounds
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/rounds.sh
  TIMEOUT 150)
