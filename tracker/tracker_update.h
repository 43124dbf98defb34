// The exchange with one tracker: announce, read the reply and apply it to its TrackerInfo.
#pragma once

#include "core/structures.h"

// Looks the torrent and tracker up again by the job's key and URL (nothing happens when either
// is gone), announces the tracker's pending event and writes the outcome back.
int Tracker_Update(const TrackerJob& job);
