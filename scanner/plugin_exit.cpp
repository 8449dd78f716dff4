/*
 * Registers one exit handler and gates it with an atomic flag: while the flag is set the handler
 * ends the process through _exit, otherwise it returns and exit() carries on as usual.
 */
#include "plugin_exit.h"
#include "scanner_application.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace PluginExit
{
    namespace
    {
        std::atomic<bool> isApplicationRunning { false };

        // Run before whatever was registered earlier: every static of the scanner and of JUCE.
        void endWithTheStatus (int status, void*)
        {
            if (! isApplicationRunning.load())
                return;

            log ("[Scanner] exit (" + std::to_string (status) + ") was called while the scanner ran: it ends with that status");
            ::_exit (status);
        }
    }

    void catchUntilApplicationEnds()
    {
        // Registered once, however often this is called; if on_exit fails, the flag stays false.
        static const auto registered = ::on_exit (endWithTheStatus, nullptr) == 0;
        isApplicationRunning = registered;
    }

    void applicationEnded() noexcept
    {
        isApplicationRunning = false;
    }
}
