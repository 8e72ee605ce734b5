// SIGINT and SIGTERM are blocked in every thread and taken by one signal
// thread that runs the handler outside signal context (the daemon's is
// interruptHandler, log/interrupt.h). Call before any other thread starts.
#pragma once

bool startSignalThread(void (*handler)(int signal));
