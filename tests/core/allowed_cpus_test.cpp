// Worker counts follow the CPUs the process may run on, not the machine's.
#include <sched.h>

#include <thread>

#include <gtest/gtest.h>

#include "tiv_k27_core/allowed_cpus.hpp"

namespace {

using tiv_k27_core::allowed_cpu_count;

TEST(AllowedCpus, CountsTheAffinityMask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(allowed_cpu_count(), static_cast<unsigned>(CPU_COUNT(&set)));
}

TEST(AllowedCpus, ANarrowedMaskGivesItsSize) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  int first = -1;
  for (int cpu = 0; cpu < CPU_SETSIZE && first < 0; ++cpu)
    if (CPU_ISSET(cpu, &set)) first = cpu;
  ASSERT_GE(first, 0);
  // On a thread of its own, so the test process keeps its mask.
  unsigned narrowed = 0;
  std::thread worker([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (::sched_setaffinity(0, sizeof one, &one) == 0) narrowed = allowed_cpu_count();
  });
  worker.join();
  EXPECT_EQ(narrowed, 1u);
}

}  // namespace
