#pragma once

#include <zorva/FileScanResult.h>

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
    */
    bool shouldBlocklist (const FileScanResult& result) noexcept;

    /** Puts one bundle's result into a KnownPluginList: its plug-ins, dated so that
        KnownPluginList::isListingUpToDate holds until the bundle changes, or the bundle
        into the blocklist when shouldBlocklist() says so.

        KnownPluginList::addType puts each new type first: to keep a folder's order in
        the list, add its results last to first.
    */
    void addToKnownPluginList (juce::KnownPluginList& list, const FileScanResult& result,
                               juce::Time scannedAt = juce::Time::getCurrentTime());

    /** Applies a revised result (ScannerSession::takeRevisedResults()) of a bundle that was listed
        before it was found to kill its scanner: its types leave the list and it is blocklisted.
        Call it where nothing else scans through the list: KnownPluginList's blocklist has no lock. */
    void reviseKnownPluginList (juce::KnownPluginList& list, const FileScanResult& revised);
}
