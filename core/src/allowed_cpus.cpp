// Worker count by the CPUs the process may use (sched_getaffinity).
#include "tiv_k27_core/allowed_cpus.hpp"

#include <sched.h>

#include <thread>

namespace tiv_k27_core {

unsigned allowed_cpu_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const unsigned machine = std::thread::hardware_concurrency();
  return machine > 0 ? machine : 1;
}

}  // namespace tiv_k27_core
