/*
 * Provides the one definition of the statistics object the header declares extern.
 */
#include "dcpstats.h"

HostStats sessionStats;
