#pragma once

#include <juce_core/juce_core.h>

#include <string>
#include <string_view>

namespace zorva
{
    /** Turns what a user names (bundles, folders, or nothing at all) into the list
        of VST3 bundles to scan.
    */
    class BundleFinder
    {
    public:
        struct Result
        {
            juce::StringArray bundles;    // absolute paths, each once, sorted
            juce::StringArray errors;     // paths that were named but do not exist or cannot be read
            juce::StringArray warnings;   // folders met during a search that could not be read

            bool wasOk() const noexcept { return errors.isEmpty(); }
        };

        /** Each path is a bundle (a *.vst3 folder or file) or a folder searched
            recursively for bundles, without descending into the bundles themselves.
            Relative paths are taken from the current directory. With no paths at all,
            the standard folders that exist are searched.
        */
        static Result find (const juce::StringArray& paths);

        /** Sorts paths as juce::StringArray::sort (false) does, by the characters JUCE decodes. Each
            comparison starts where the two paths' bytes part, so a list sorted already, as each
            finder's is, costs one quick pass however long the paths' common folders.
        */
        static void sortPaths (juce::StringArray& paths);

        /** ~/.vst3, /usr/lib/vst3 and /usr/local/lib/vst3: where Linux hosts look. */
        static juce::Array<juce::File> getStandardFolders();

        static bool isBundle (const juce::File& file);

        /** The shared object that JUCE loads from a bundle:
            Contents/<machine>-linux/<bundle name>.so, or the file itself when the
            bundle is a single file. It may not exist.
        */
        static juce::File getModuleBinary (const juce::File& bundle);

        /** Where a folder bundle's binary is, Contents/<machine>-linux/<bundle name>.so, put
            together from the bytes of a full path as juce::File::getFullPathName() gives it:
            a warm run asks this for every bundle, without juce::File's parsing. */
        static std::string getModuleBinaryPath (std::string_view bundlePath);

        /** The architecture folder's prefix, as uname -m reports it. */
        static juce::String getMachineName();

        /** The folder in Contents/ that holds the binary for this machine: "<machine>-linux". */
        static juce::String getArchitectureFolder();
    };
}
