#include "hang_watchdog.h"
#include "plugin_scanner_main.h"

#include <zorva/ScannerMessages.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

namespace HangWatchdog
{
    namespace
    {
        constexpr auto gracePeriod = std::chrono::seconds (10);

        std::mutex mutex;
        std::condition_variable changed;
        bool isArmed = false;
        bool isDisarmed = false;
        std::thread thread;

        void watch()
        {
            std::unique_lock<std::mutex> lock (mutex);
            changed.wait (lock, [] { return isArmed || isDisarmed; });

            if (changed.wait_for (lock, gracePeriod, [] { return isDisarmed; }))
                return;

            log ("[Scanner] Scan still running 10 s after the connection was lost, terminating");
            std::_Exit (zorva::ScannerMessages::hangExitStatus);
        }
    }

    bool start()
    {
        try
        {
            thread = std::thread (watch);
            return true;
        }
        catch (const std::system_error&)
        {
            return false;
        }
    }

    void arm()
    {
        {
            const std::lock_guard<std::mutex> lock (mutex);
            isArmed = true;
        }

        changed.notify_all();
    }

    void disarm()
    {
        {
            const std::lock_guard<std::mutex> lock (mutex);
            isDisarmed = true;
        }

        changed.notify_all();

        if (thread.joinable())
            thread.join();
    }
}
