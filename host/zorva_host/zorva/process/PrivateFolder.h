#pragma once

#include <juce_core/juce_core.h>

#include <string>
#include <vector>

namespace zorva
{
    /** A folder only this user can use, held open by a descriptor, so that what is done in it is
        done there, whatever another user puts at its path meanwhile.

        Its last step is never a symbolic link followed: a folder in a shared place such as /tmp
        may have been planted as a link to another user's files. It is used only when it is a
        folder of this user's that nobody else can write into; one that others could only read
        or enter is made 0700 (a folder made by a tool with the usual umask). Anything else is
        refused, and then nothing is written into it or removed from it.
    */
    class PrivateFolder
    {
    public:
        enum class Creation
        {
            openOnly,        // it must be there already
            openOrCreate     // made 0700 if it is not there, with its missing parents (0700 too)
        };

        PrivateFolder (juce::File folder, Creation creation);
        ~PrivateFolder();   // closes it

        bool isOpen() const noexcept { return fd >= 0; }
        /** Why it could not be used, or ok. */
        const juce::Result& getResult() const noexcept { return result; }

        /** True when something was found at its path, but not a folder that is safe to use (a link,
            another user's, one others can write into), as opposed to one that could not be made. */
        bool wasRefused() const noexcept { return refused; }

        const juce::File& getFile() const noexcept { return folder; }
        int getDescriptor() const noexcept { return fd; }

        /** Removes everything in the folder, then the folder itself, through its descriptor: nothing
            is followed out of it. One descriptor is held for each level it goes down. False when
            something could not be removed (it stops at nothing: as much as can goes). */
        bool removeWithContents();

        /** The names of what is in the folder, read through its descriptor (no other is needed). */
        bool listNames (std::vector<std::string>& names) const;

        /** Removes what is in the directory that dirFd is open on, not following links; false
            when something could not be removed. */
        static bool removeContents (int dirFd);

    private:
        juce::File folder;
        juce::Result result = juce::Result::ok();
        int fd = -1;
        bool refused = false;

        JUCE_DECLARE_NON_COPYABLE (PrivateFolder)
    };
}
