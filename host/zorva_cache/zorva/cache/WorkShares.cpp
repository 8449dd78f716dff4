#include <zorva/cache/WorkShares.h>
#include <zorva/process/UsableCpus.h>

#include <system_error>
#include <thread>
#include <vector>

namespace zorva
{
    namespace
    {
        /** The CPUs this process may use, learnt once: juce::SystemStats::getNumCpus() first reads
            /proc/cpuinfo for every fact about the processor, which in a warm run costs more than
            the shares save, and counts CPUs that are not ours. */
        int getNumCores()
        {
            static const int numCores = getNumUsableCpus();
            return numCores;
        }
    }

    WorkShares::WorkShares (int items, int minItemsPerShare)
        : numItems (juce::jmax (0, items)),
          numShares (juce::jlimit (1, juce::jmin (maxThreads, getNumCores()), numItems / juce::jmax (1, minItemsPerShare)))
    {
    }

    void WorkShares::run (const std::function<void (int share, int begin, int end)>& work) const
    {
        const auto doShare = [this, &work] (int share) {
            work (share, (int) ((juce::int64) numItems * share / numShares), (int) ((juce::int64) numItems * (share + 1) / numShares));
        };

        std::vector<std::thread> helpers;

        for (int share = 1; share < numShares; ++share)
        {
            try
            {
                helpers.emplace_back (doShare, share);
            }
            catch (const std::system_error&)
            {
                doShare (share);
            }
        }

        doShare (0);

        for (auto& helper : helpers)
            helper.join();
    }
}
