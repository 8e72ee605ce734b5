// Interrupt and termination handling. The signal thread (support/signals.h)
// calls interruptHandler outside signal context: a termination signal
// stops in order; an interrupt asks the operator first when promptOnInterrupt.
#pragma once

void interruptHandler(int signal);
