// SIGINT and SIGTERM (and with withHangup SIGHUP) are blocked in every
// thread and taken by one signal thread that runs the handler outside
// signal context (the daemon's passes SIGINT and SIGTERM to
// interruptHandler, log/interrupt.h, and reopens its logs on SIGHUP). Call
// before any other thread starts.
#pragma once

bool startSignalThread(void (*handler)(int signal), bool withHangup = false);
