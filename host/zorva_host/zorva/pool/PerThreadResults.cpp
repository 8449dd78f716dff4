#include <zorva/pool/PerThreadResults.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace zorva
{
    struct PerThreadResults::Results
    {
        std::mutex lock;   // guards byThread
        std::map<std::thread::id, FileScanResult> byThread;
    };

    /** One per thread that has set a result: when the thread ends, takes its entries out of every
        PerThreadResults still alive. Holds them weakly, so that it keeps none alive. */
    class PerThreadResults::ThreadEnd
    {
    public:
        ~ThreadEnd()
        {
            const auto thread = std::this_thread::get_id();

            for (auto& weak : registered)
            {
                if (const auto results = weak.lock())
                {
                    const std::lock_guard<std::mutex> sl (results->lock);
                    results->byThread.erase (thread);
                }
            }
        }

        /** Once per PerThreadResults this thread set a result in (its first). */
        void add (const std::shared_ptr<Results>& results)
        {
            // Those gone since are forgotten, so that a thread that outlives many keeps no list of them.
            registered.erase (std::remove_if (registered.begin(), registered.end(), [] (auto& weak) { return weak.expired(); }),
                              registered.end());
            registered.push_back (results);
        }

        static ThreadEnd& forThisThread()
        {
            thread_local ThreadEnd threadEnd;
            return threadEnd;
        }

    private:
        std::vector<std::weak_ptr<Results>> registered;
    };

    PerThreadResults::PerThreadResults() : results (std::make_shared<Results>()) {}

    PerThreadResults::~PerThreadResults() = default;

    void PerThreadResults::set (FileScanResult result)
    {
        const auto thread = std::this_thread::get_id();
        auto isNew = false;

        {
            const std::lock_guard<std::mutex> sl (results->lock);
            isNew = results->byThread.insert_or_assign (thread, std::move (result)).second;
        }

        // Only this thread touches its own ThreadEnd.
        if (isNew)
            ThreadEnd::forThisThread().add (results);
    }

    FileScanResult PerThreadResults::get() const
    {
        const std::lock_guard<std::mutex> sl (results->lock);
        const auto found = results->byThread.find (std::this_thread::get_id());
        return found != results->byThread.end() ? found->second : FileScanResult {};
    }

    size_t PerThreadResults::size() const
    {
        const std::lock_guard<std::mutex> sl (results->lock);
        return results->byThread.size();
    }
}
