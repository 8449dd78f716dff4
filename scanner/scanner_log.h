#pragma once

#include <string>

/** Writes one complete line to this run's log file (when one is open) and to
    standard output, synchronously. Callers pass the whole line, "[Scanner] "
    prefix included; only the line ending is added. Safe to call from any thread
    and at any time of the process's life.
*/
void log (const std::string& line);
