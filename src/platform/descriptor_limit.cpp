#include "platform/descriptor_limit.h"

#ifndef _WIN32
#include <algorithm>
#include <climits>
#include <sys/resource.h>
#endif

long long raiseDescriptorLimit() {
#ifdef _WIN32
  return -1; // sockets are handles there, without a per-process soft limit
#else
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return -1;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
#ifdef __APPLE__
    // macOS refuses more than OPEN_MAX, whatever the hard limit says.
    raised.rlim_cur = std::min<rlim_t>(limit.rlim_max, OPEN_MAX);
#endif
    // A refusal keeps the old limit: the program works with it, only sooner full.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
      limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long long>(limit.rlim_cur);
#endif
}
