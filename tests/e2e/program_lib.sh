# Helpers of the program-suite tests (program.sh, program_failures.sh),
# sourced after lib.sh: alpha calls beta through the "program" suite, the
# program being beta's answering vornlink on a pipe pair or a stand-in.

# program_nodes: alpha and beta, each with the other in its tables; beta
# answers on standard input and output (the forced command's modem file).
program_nodes() {
  make_node alpha beta
  make_node beta alpha
  {
    echo "description=Standard input and output, under sshd"
    echo "suite=program"
    echo "device=stdio"
    modem_common
  } >"$E2E/beta/in.MDM"
  # No chat script: beta takes the caller as Ualpha (-w).
  echo "beta Any out 38400 beta ${PROTO:-t}" >"$E2E/alpha/systems"
  echo "alpha Any out 38400 alpha ${PROTO:-t}" >"$E2E/beta/systems"
}

# answer_command: beta's answering daemon as a program's argument words, in
# a clean environment of beta's; its log is named after the address alpha
# called (answer-beta.log).
answer_command() {
  local words=(/usr/bin/env -i "${E2E_ENV[@]}" "VORNSYSRC=$E2E/beta/vorn.rc" VORNUSRRC=uucp.rc
    "$VORNLINK" -r 0 -h 0 -w Ualpha -x "${E2E_DEBUG:-4}" -l answer-%a.log)
  echo "${words[*]}"
}

# program_modem NODE COMMAND [SETTING...]: the node's calling modem file
# "out" on the program suite, running COMMAND.
program_modem() {
  local n=$1 command=$2
  shift 2
  {
    echo "description=A program's standard input and output"
    echo "suite=program"
    echo "device=program"
    echo "command=$command"
    modem_common
    local s
    for s in "$@"; do echo "$s"; done
  } >"$E2E/$n/out.MDM"
}
