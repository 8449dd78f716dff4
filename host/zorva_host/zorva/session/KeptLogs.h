#pragma once

#include <juce_core/juce_core.h>

namespace zorva
{
    class PrivateFolder;

    /** Where the logs of scanners that died are kept, and how many.

        A scanner deletes its log when it quits in order; one that crashed, hung or exited
        leaves it behind, and its copy is named in the failed file's FileScanResult. Copies
        are named after the bundle and the time, "<bundle>_<yyyy-mm-dd_hh-mm-ss>.log"
        ("Foo.vst3_2026-12-21_14-03-07.log", with "_2" and so on when that name is taken),
        readable by this user only. Each copy made removes the oldest logs in the folder
        beyond maxLogs, so a machine with a plug-in that fails at every scan keeps a few
        logs, not one per scan for ever.

        The default folder is the XDG state directory: $XDG_STATE_HOME/zorva/logs, else
        ~/.local/state/zorva/logs; with no home at all, or one where that cannot be made,
        $TMPDIR/zorva-logs. A host that keeps its own logs elsewhere gives its own folder
        in ScanOptions::keptLogs.

        The folder is used only when it is this user's and nobody else can write into it, never
        through a symbolic link (see PrivateFolder): $TMPDIR is shared, and another user may have
        put a link to their own logs there, or a folder of theirs. One refused so is never
        written into or pruned, and a juce::Logger line says why. Only this user's own *.log
        files are pruned.
    */
    class KeptLogs
    {
    public:
        static constexpr int defaultMaxLogs = 50;

        /** The default folder, the last defaultMaxLogs logs. */
        KeptLogs() = default;

        /** folder: empty for the default one. maxLogs: 0 keeps every log. */
        KeptLogs (juce::File folder, int maxLogs);

        /** The folder this keeps its logs in (not created until a log is kept). */
        juce::File getFolder() const;
        int getMaxLogs() const noexcept { return maxLogs; }

        /** $XDG_STATE_HOME/zorva/logs, else ~/.local/state/zorva/logs, else $TMPDIR/zorva-logs. */
        static juce::File getDefaultFolder();

        /** The name a log of this bundle kept at this time gets, before any "_2". */
        static juce::String makeLogName (const juce::String& bundlePath, juce::Time when);

        /** Copies a dead scanner's log into the folder (made 0700 if needed, with its parents),
            then removes the oldest logs beyond maxLogs. Returns the copy, or juce::File() when
            none could be made: the result has the log's last lines all the same. */
        juce::File keep (const juce::File& log, const juce::String& bundlePath) const;

    private:
        void removeOldest (const PrivateFolder& directory) const;

        juce::File folder;   // empty: the default
        int maxLogs = defaultMaxLogs;
    };
}
