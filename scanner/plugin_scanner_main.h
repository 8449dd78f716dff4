#pragma once

#include <string>

/*  The process entry, the application and the log live in plugin_scanner_main.cpp;
    of them, only the log is used elsewhere.
*/

/** Writes one complete line to this run's log file (when one is open) and to
    standard output, synchronously. Callers pass the whole line, "[Scanner] "
    prefix (zorva::ScannerLog::linePrefix) included; only the line ending is added.
    Safe to call from any thread and at any time of the process's life.
*/
void log (const std::string& line);
