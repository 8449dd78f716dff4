// Compiled only by the test that expects it to fail: a host without VST3 hosting
// must be told why zorva_host does not build.
#include <zorva_host/zorva_host.h>
