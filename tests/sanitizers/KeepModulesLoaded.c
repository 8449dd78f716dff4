/* Preloaded into the processes of the AddressSanitizer run (scripts/test.sh): dlclose
   leaves every module mapped. A plug-in that keeps its allocations in its own globals
   and is unloaded at exit would otherwise be reported by LeakSanitizer with frames in an
   "<unknown module>", which no suppression by library can match. */
#include <stddef.h>

int dlclose (void* handle)
{
    (void) handle;
    return 0;
}
