#pragma once

#include <zorva/cache/CachedScan.h>

/** The checks of a run (--junit) as the JUnit XML report that CI systems read (Jenkins, GitLab):

      <testsuites name="zorva-scan" tests failures errors skipped [time]>
        <testsuite name="<bundle>" tests failures errors skipped [time]>
          <properties> fromCache, checksFromCache </properties>
          <testcase classname="<bundle>" name="scan" [time]/>
          <testcase classname="<bundle>" name="<plug-in>: <step>" [time]/>   each of CheckStep::inOrder
          ...

    A bundle that failed to scan has a <failure> in its "scan" case, with its reason, its
    scanner's kept log and its last lines; one never scanned an <error> (<skipped> when the run
    was stopped). A check's failed step is a <failure>, its message the failure; the steps after
    it are <skipped>; a failure at unload, after every step, is a case of its own. A plug-in whose
    check did not run is one case, "<plug-in>: check": <error> when it could not run, <skipped>
    when the run was stopped. Times are in seconds, given only where this run measured them.
    Names and texts come from plug-ins: their control characters are escaped as the table
    shows them, so that the report stays well-formed XML 1.0.
*/
namespace JUnitReport
{
    std::unique_ptr<juce::XmlElement> createXml (const zorva::CachedScan::Report& report);

    /** That report as the text of an XML file, in UTF-8 with LF line ends. */
    std::string createDocument (const zorva::CachedScan::Report& report);
}
