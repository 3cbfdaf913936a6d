// Small helpers shared by the cluster monitor's sources.
#pragma once

#include <string>

#include "agents/om-docdb-control/monitor/cluster_monitor.h"
#include "log/log.h"

namespace om::agent {

namespace internal {

// `list` without its trailing commas and blanks (the end of a "a (x), b (y), " list).
std::string TrimListEnd(std::string list);

}  // namespace internal

template <class... A>
clusterMonitor::stepEnd clusterMonitor::failed(stepEnd end, log::Format why, const A&... args) {
  d_.state->Error("");
  log::Warnf(why, args...);
  return end;
}

}  // namespace om::agent
