// SIGINT and SIGTERM are blocked in every thread and taken by one signal
// thread that runs the interrupt logic outside signal context. Call before
// any other thread starts.
#pragma once

bool startSignalThread();
