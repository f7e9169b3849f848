#pragma once
// A record on disk of the children this process started and has not reaped yet, so that a
// later start of the server can end what a server that was killed left running. A child dies
// with the server by itself (its parent-death signal), but what it started in its process group
// may not: the record names each child's group for the next start to end.
//
// One file per recording process, "<pid>.txt" in the folder. Its first line names the process
// ("server <pid> <start> <boot id>", the start time since boot in clock ticks), each further
// line one child ("child <pid> <group> <start>"). Linux only: elsewhere nothing is recorded
// and nothing is ended (Windows ends a job's processes when the server holding the job ends).

#include <string>
#include <vector>

#include "util/error.h"

namespace quarvel::platform {

// Records this process's children in dir (created when missing) from now on, those already
// running included; an empty dir stops the recording. The file goes away while no child runs.
util::Status RecordChildrenIn(const std::string& dir);

struct LeftoverChild {
  int PID = 0;
  int Group = 0;
  bool operator==(const LeftoverChild&) const = default;
};

// Ends (SIGKILL) every child recorded in dir by a process that no longer runs, and every
// process left in its group, then removes that process's record. A record of a process that
// still runs is kept; a child whose pid now belongs to another process is not touched; a record
// from before the last boot is only removed. Returns the children that were signalled.
util::Result<std::vector<LeftoverChild>> EndLeftoverChildren(const std::string& dir);

}  // namespace quarvel::platform
