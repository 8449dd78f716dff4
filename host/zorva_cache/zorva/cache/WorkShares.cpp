#include <zorva/cache/WorkShares.h>

#include <system_error>
#include <thread>
#include <vector>

namespace zorva
{
    namespace
    {
        /** What juce::SystemStats::getNumCpus() says, without the reads of /proc/cpuinfo with which
            JUCE first learns every fact about the processor: in a warm run they cost more than the shares save. */
        int getNumCores()
        {
            static const int numCores = (int) juce::jmax (1u, std::thread::hardware_concurrency());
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
