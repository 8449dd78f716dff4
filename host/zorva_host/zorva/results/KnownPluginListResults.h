#pragma once

#include <zorva/results/FileScanResult.h>

namespace zorva
{
    /** The one blocklist rule, shared by OutOfProcessScanner and zorva-scan's KnownPluginList XML:

        a bundle is blocklisted when it was scanned and the scan failed: it crashed or
        exited its scanner, hung past the time limit, or answered with an error (no
        plug-ins in it, or an exception its factory threw). Such a bundle offers nothing
        to load, and the blocklist keeps a restart from scanning it again; clear the
        blocklist entry (KnownPluginList::removeFromBlacklist) to have it tried again.

        A bundle that was never scanned (no scanner could be started, or the scan was
        cancelled) says nothing about the plug-in and is not blocklisted.

        A bundle that scanned cleanly is blocklisted only when every plug-in it lists failed
        its check (FileScanResult::checks). One that still lists a plug-in that passed, or could
        not be checked (notChecked is no verdict), is not: KnownPluginList never scans a
        blocklisted file again, not even once it has changed, so the host would never see an
        update of the bundle. Its failing plug-ins are left out of the list instead; until the
        bundle changes, KnownPluginList answers it from the list, and once it changes it is
        scanned, and checked, again.
    */
    bool shouldBlocklist (const FileScanResult& result) noexcept;

    /** True when the plug-in at pluginIndex of a result failed its check: it is never listed. */
    bool failedItsCheck (const FileScanResult& result, int pluginIndex) noexcept;

    /** Puts one bundle's result into a KnownPluginList: its plug-ins that did not fail a
        check, dated so that KnownPluginList::isListingUpToDate holds until the bundle changes,
        and the bundle into the blocklist when shouldBlocklist() says so (a failed scan lists
        nothing).

        KnownPluginList::addType puts each new type first: to keep a folder's order in
        the list, add its results last to first.
    */
    void addToKnownPluginList (juce::KnownPluginList& list, const FileScanResult& result,
                               juce::Time scannedAt = juce::Time::getCurrentTime());

    /** Applies a revised result (OutOfProcessScanner::takeRevisedResults(), ScanProgressListener::fileRevised())
        of a bundle that was listed before it was found to kill its scanner: its types leave the list and
        it is blocklisted.
        Call it where nothing else scans through the list: KnownPluginList's blocklist has no lock. */
    void reviseKnownPluginList (juce::KnownPluginList& list, const FileScanResult& revised);
}
