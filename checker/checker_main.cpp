#include "checker_requests.h"
#include "scanner_application.h"

// The scanner's process, which also answers "CHCK" and "UCLS".
int main (int argc, char* argv[])
{
    return runScannerApplication (argc, argv, []() -> std::unique_ptr<PluginScannerWorker::CheckerRequests> {
        return std::make_unique<CheckerRequestHandler>();
    });
}
