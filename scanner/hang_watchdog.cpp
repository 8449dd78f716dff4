#include "hang_watchdog.h"
#include "scanner_log.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace HangWatchdog
{
    namespace
    {
        constexpr auto gracePeriod = std::chrono::seconds (10);
        constexpr int hangExitStatus = 2;

        std::mutex mutex;
        std::condition_variable disarmed;
        bool isArmed = false;
        bool isDisarmed = false;
        std::thread thread;

        void waitForLoopToEnd()
        {
            std::unique_lock<std::mutex> lock (mutex);

            if (disarmed.wait_for (lock, gracePeriod, [] { return isDisarmed; }))
                return;

            log ("[Scanner] Scan still running 10 s after the connection was lost, terminating");
            std::_Exit (hangExitStatus);
        }
    }

    void arm()
    {
        const std::lock_guard<std::mutex> lock (mutex);

        if (isArmed || isDisarmed)
            return;

        isArmed = true;
        thread = std::thread (waitForLoopToEnd);
    }

    void disarm()
    {
        {
            const std::lock_guard<std::mutex> lock (mutex);
            isDisarmed = true;
        }

        disarmed.notify_all();

        if (thread.joinable())
            thread.join();
    }
}
