#pragma once

#include "scanner_worker.h"

#include <initializer_list>
#include <memory>
#include <string>

/*  The process shared by the scanner and the checker: the application, its connection and its
    log live in scanner_application.cpp; each program's main (scanner_main.cpp,
    checker/checker_main.cpp) only says what answers the checker's requests.
*/

/** Makes what answers "CHCK" and "UCLS" in this program; the scanner has nothing to make. */
using MakeCheckerRequests = std::unique_ptr<PluginScannerWorker::CheckerRequests> (*)();

/** Runs the application to its end and returns the process's exit status. */
int runScannerApplication (int argc, char* argv[], MakeCheckerRequests makeCheckerRequests);

/** Writes one complete line to this run's log file (when one is open) and to
    standard output, synchronously. Callers pass the whole line, "[Scanner] "
    prefix (zorva::ScannerLog::linePrefix) included; only the line ending is added.
    Safe to call from any thread and at any time of the process's life.
*/
void log (const std::string& line);

/** Several lines logged as one: one write to the file, one sync and one write to standard
    output, for lines that are logged back to back anyway (each as log() takes it). */
void log (std::initializer_list<std::string> lines);
