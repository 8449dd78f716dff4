#pragma once

#include <juce_core/juce_core.h>

namespace zorva
{
    /** What can be told about a bundle's module binary without loading it: the
        scanner can only say that it found no plug-ins, and a user wants to know why.
    */
    class ModuleDiagnosis
    {
    public:
        /** Fails with why the bundle's module cannot be what JUCE loads, e.g. "no module binary
            at Contents/x86_64-linux/Foo.so", "the module binary is an empty file"; ok when it
            looks like a loadable shared object for this machine. */
        static juce::Result check (const juce::File& bundle);
    };
}
