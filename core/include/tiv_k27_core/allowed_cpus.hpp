// How many worker threads a pool of this process should run: one per CPU the
// process may run on (its affinity mask, which `taskset` or a container's
// CPU set narrows), not one per CPU of the machine.
#pragma once

namespace tiv_k27_core {

// CPUs in the calling thread's affinity mask; the machine's processor count
// where the mask cannot be read; at least 1.
unsigned allowed_cpu_count();

}  // namespace tiv_k27_core
