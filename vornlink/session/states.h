// The letters that drive a call: the machines' states (calling and
// answering side) and the conversation dispatcher's states. The letters
// are the design's and the logs show them ("%c" of letterOf), so every
// value keeps its letter.
#pragma once

// The conversation dispatcher (session/conversation.h). Every transfer step
// returns the state that follows it; so does the work scan.
enum class ConversationState : char {
  OpenAsMaster = 'a',        // open the protocol as master
  EnterMaster = 'b',         // enter the master role
  NextCommand = 'c',         // the next command, in either role
  ScanForWork = 'd',         // the work scan
  NextRequest = 'e',         // the next request of the open work file
  OfferFile = 'f',           // offer a file to the remote (S)
  FetchFile = 'g',           // fetch a file from the remote (R)
  SendData = 'h',            // send data
  EndSentFile = 'i',         // the end of a sent file
  NextGrade = 'j',           // the next grade of work
  OfferHangUp = 'k',         // offer to hang up (H)
  EnterSlave = 'l',          // enter the slave role
  OpenAsSlave = 'm',         // open the protocol as slave
  WaitForCommand = 'n',      // wait for the master's command
  ServeFetch = 'o',          // serve a fetch request
  AcceptFile = 'p',          // accept an offered file
  ReceiveData = 'q',         // receive data
  EndReceivedFile = 'r',     // the end of a received file
  MasterOffersHangUp = 's',  // the master offered to hang up
  ConnectionLost = 't',
  Abort = 'u',
  ShutDown = 'v',  // shut the protocol down
  Done = 'w',
};

// The machines (run/machines.h): the calling side (master) and the
// answering side (slave) share one alphabet. A, K, N, P, Q, R and T mean
// the same on both sides; B names a different step on each.
enum class MachineState : char {
  // Both sides.
  LoadHostStatus = 'A',  // read the host status file
  Handshake = 'K',       // the startup handshake
  FinalExchange = 'N',   // the closing exchange and the statistics
  HangUp = 'P',          // hang up and release the system's lock
  AfterCall = 'Q',       // decide whether the execution program runs
  StartExecution = 'R',  // start the execution program
  Exit = 'T',
  // Calling side.
  NextSystem = 'B',        // the next SYSTEMS line
  CallNow = 'C',           // the system is to be called now
  NotNow = 'D',            // it has work but may not be called now
  GetModem = 'E',          // load the modem file of the SYSTEMS line
  Dial = 'F',              // take the port and dial
  ConverseAsCaller = 'L',  // the conversation, this side having called
  ClockSet = 'O',          // the clock was set instead of a conversation
  // Answering side.
  Begin = 'B',             // a caller already connected, or wait for one
  Connected = 'G',         // take over the connected line
  WaitForCall = 'H',       // wait for a call
  Login = 'I',             // the login dialogue
  LoginBypass = 'J',       // the caller was authenticated by the program that started us
  ConverseAsCallee = 'M',  // the conversation, this side having answered
  Suspended = 'S',         // the port is lent to another program
};

constexpr char letterOf(ConversationState state) { return static_cast<char>(state); }
constexpr char letterOf(MachineState state) { return static_cast<char>(state); }
