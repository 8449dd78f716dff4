/*
 * Takes the smaller of two limits, the CPUs in the affinity mask and the cgroup quota turned into
 * whole CPUs. A quota of 0 stands for no known limit, so the mask alone then decides.
 */
#include <zorva/process/UsableCpus.h>

#include <juce_core/juce_core.h>

#include <sched.h>

#include <algorithm>
#include <cmath>

namespace zorva
{
    namespace
    {
        int countAllowedCpus()
        {
            cpu_set_t allowed;
            CPU_ZERO (&allowed);

            // The call fails when the kernel's mask is larger than cpu_set_t; the machine's count
            // then stands in.
            if (::sched_getaffinity (0, sizeof (allowed), &allowed) != 0)
                return juce::SystemStats::getNumCpus();

            return CPU_COUNT (&allowed);
        }

        /** From cgroup v2's "<quota> <period>" (or "max <period>") for this process's own group. */
        int countCpusOfQuota()
        {
            const auto group = juce::File ("/proc/self/cgroup").loadFileAsString();

            // Under cgroup v1 the lines start with other numbers, and no quota is read.
            if (! group.startsWith ("0::"))
                return 0;

            const auto path = group.fromFirstOccurrenceOf ("0::", false, false).upToFirstOccurrenceOf ("\n", false, false).trim();
            const auto limit = juce::File ("/sys/fs/cgroup" + path).getChildFile ("cpu.max").loadFileAsString().trim();
            const auto fields = juce::StringArray::fromTokens (limit, " ", "");

            if (fields.size() != 2 || fields[0] == "max")
                return 0;

            const auto quota = fields[0].getDoubleValue(), period = fields[1].getDoubleValue();
            // Rounded up, so "150000 100000" gives 1.5 and then 2 CPUs.
            return quota > 0.0 && period > 0.0 ? (int) std::ceil (quota / period) : 0;
        }
    }

    int getNumUsableCpus()
    {
        auto count = countAllowedCpus();

        if (const auto quota = countCpusOfQuota(); quota > 0)
            count = std::min (count, quota);

        return std::max (1, count);
    }
}
