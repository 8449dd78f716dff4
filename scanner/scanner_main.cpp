#include "scanner_application.h"

// The scanner lists plug-ins and nothing more: the checker's requests go unanswered.
int main (int argc, char* argv[])
{
    return runScannerApplication (argc, argv, nullptr);
}
