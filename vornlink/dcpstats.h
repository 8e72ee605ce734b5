// Connection statistics of the conversation in progress and the host status.
#pragma once

#include "hostable.h"

// The conversation's counts, added into the host's statistics at its end.
extern HostStats sessionStats;
