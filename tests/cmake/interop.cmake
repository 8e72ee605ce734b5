# Interoperability with Debian's uucp package as a black-box peer: each test
# builds private peer and vornlink nodes in a temporary directory, links
# them by a socat pty pair or TCP on 127.0.0.1 and compares every moved
# file byte for byte. They need root (the peer's node is handed to user
# uucp), the peer's programs and socat; without them they report skipped.
set(VORN_INTEROP ${CMAKE_CURRENT_SOURCE_DIR}/interop)

# vorn_interop_test(<name> <script> [args...] TIMEOUT <s>): the script's own
# watchdog (ia_setup) must end it earlier, so that it cleans up itself.
function(vorn_interop_test name script)
  cmake_parse_arguments(ARG "" "TIMEOUT" "" ${ARGN})
  vorn_integration_test(${name} COMMAND bash ${VORN_INTEROP}/${script} ${ARG_UNPARSED_ARGUMENTS}
    TIMEOUT ${ARG_TIMEOUT})
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 LABELS "integration;interop")
endfunction()

# The harness itself: two peer nodes over a pty pair and over TCP.
vorn_interop_test(interop_harness harness.sh TIMEOUT 180)

# Conversations: conversation.sh LINK CALLER PROTOCOL [SETTING...]. Files of
# 0 and 1 byte, exactly one packet, one byte over, and a few MB of random
# data move both ways in one call (each side master in turn), with one
# file fetched each way where "fetch" is given.
set(VORN_INTEROP_MB 3000000)

# 1, 2: a pty pair; we call the peer, then the peer calls us.
vorn_interop_test(interop_pty_we_call conversation.sh pty ours g fetch
  sizes=0,1,64,65,4096,4097,${VORN_INTEROP_MB} TIMEOUT 180)
vorn_interop_test(interop_pty_peer_calls conversation.sh pty peer g fetch
  sizes=0,1,64,65,4096,4097,${VORN_INTEROP_MB} TIMEOUT 180)

# 3: TCP on loopback, both directions of calling, with t and e.
foreach(proto t e)
  vorn_interop_test(interop_tcp_we_call_${proto} conversation.sh tcp ours ${proto} fetch
    sizes=0,1,1024,1025,4096,4097,${VORN_INTEROP_MB} TIMEOUT 180)
  vorn_interop_test(interop_tcp_peer_calls_${proto} conversation.sh tcp peer ${proto} fetch
    sizes=0,1,1024,1025,4096,4097,${VORN_INTEROP_MB} TIMEOUT 180)
endforeach()

# 4: each protocol both sides share, forced from each side (the caller
# chooses): g with 64-byte packets and windows 3 and 7, G with 512 and
# 1024, v, f on a line the peer takes as 7-bit (our f turns XON/XOFF on),
# and a peer announcing smaller packets and windows than ours.
set(case_g64w3 pty g ours:gpacketsize=64 ours:gwindowsize=3 "peer:packet-size 64" "peer:window 3"
  "agreed=sending packet/window 64/3 receiving 64/3" sizes=0,1,64,65,${VORN_INTEROP_MB})
set(case_g64w7 pty g ours:gpacketsize=64 ours:gwindowsize=7 "peer:packet-size 64" "peer:window 7"
  "agreed=sending packet/window 64/7 receiving 64/7" sizes=0,1,64,65,${VORN_INTEROP_MB})
set(case_G512 pty G ours:biggpacketsize=512 "peer:packet-size 512"
  "agreed=sending packet/window 512/7 receiving 512/7" sizes=0,1,512,513,${VORN_INTEROP_MB})
set(case_G1024 pty G ours:biggpacketsize=1024 "peer:packet-size 1024"
  "agreed=sending packet/window 1024/7 receiving 1024/7" sizes=0,1,1024,1025,${VORN_INTEROP_MB})
set(case_v pty v "agreed=protocol 'v' sending packet/window 512/7"
  sizes=0,1,512,513,1024,1025,${VORN_INTEROP_MB})
set(case_f pty f "peerport:seven-bit true" sizes=0,1,1024,1025,${VORN_INTEROP_MB})
set(case_g_smaller_peer pty g ours:gpacketsize=64 ours:gwindowsize=7 "peer:packet-size 32" "peer:window 2"
  "agreed=sending packet/window 64/2 receiving 32/2" sizes=0,1,32,33,64,65,300000)
set(case_G_smaller_peer pty G ours:biggpacketsize=1024 "peer:packet-size 256" "peer:window 3"
  "agreed=sending packet/window 1024/3 receiving 256/3" sizes=0,1,256,257,1024,1025,300000)
foreach(case g64w3 g64w7 G512 G1024 v f g_smaller_peer G_smaller_peer)
  list(GET case_${case} 0 link)
  list(GET case_${case} 1 proto)
  list(SUBLIST case_${case} 2 -1 settings)
  vorn_interop_test(interop_proto_${case}_we_call conversation.sh ${link} ours ${proto} ${settings}
    TIMEOUT 180)
  vorn_interop_test(interop_proto_${case}_peer_calls conversation.sh ${link} peer ${proto} ${settings}
    TIMEOUT 180)
endforeach()

# 5: refusals understood both ways: permissions ("SN2"), a fetch of a
# missing file ("RN2"), an unknown system ("RYou are unknown to me") and a
# wrong password, each with either side calling.
foreach(case files unknown password)
  vorn_interop_test(interop_refuse_${case}_we_call refusals.sh ${case} ours TIMEOUT 180)
  vorn_interop_test(interop_refuse_${case}_peer_calls refusals.sh ${case} peer TIMEOUT 180)
endforeach()

# Grades across the handshake: a grade limit announced by either caller
# is honoured by the other side, and work of a lower grade stays queued.
vorn_interop_test(interop_grades_we_call grades.sh ours TIMEOUT 150)
vorn_interop_test(interop_grades_peer_calls grades.sh peer TIMEOUT 150)
