#pragma once

// Every peer costs descriptors (its liveness link, probes, uploads), and the
// usual soft limit of 1,024 is reached long before the memory runs out.
// Raises the process's soft limit on open descriptors to its hard limit;
// returns the soft limit in force afterwards, or -1 where the system has no
// such limit (Windows) or it cannot be read. Call once, first thing in main().
long long raiseDescriptorLimit();
