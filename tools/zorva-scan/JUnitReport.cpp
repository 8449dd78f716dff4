#include "JUnitReport.h"

#include <zorva/ControlCharacters.h>
#include <zorva/ScannerMessages.h>
#include <zorva/cache/ScanResultJson.h>

#include <utf8cpp/utf8.h>

#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <string>

namespace JUnitReport
{
    namespace
    {
        using Report = zorva::CachedScan::Report;
        using Entry = zorva::ScanCache::Entry;
        namespace Step = zorva::ScannerMessages::CheckStep;
        namespace Control = zorva::ControlCharacters;

        /** Whether XML 1.0 can hold the character at all, even as a character reference. */
        constexpr bool isXmlCharacter (juce::juce_wchar c) noexcept
        {
            return c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c <= 0xd7ff) || (c >= 0xe000 && c <= 0xfffd)
                || (c >= 0x10000 && c <= 0x10ffff);
        }

        /** Text from outside (a plug-in's name, a failure, a path, a log line) as one line of
            well-formed UTF-8, as the JSON has it: bytes that are not UTF-8 replaced by U+FFFD (JUCE
            would decode them into other characters), control characters escaped as the table
            shows them. JUCE would write a control character as a character reference, which XML
            1.0 forbids for most of them: a strict reader would refuse the whole report. */
        juce::String toLine (const juce::String& text)
        {
            const auto* bytes = text.toRawUTF8();
            std::string wellFormed;
            utf8::replace_invalid (bytes, bytes + std::strlen (bytes), std::back_inserter (wellFormed));

            const auto escaped = juce::String::fromUTF8 (Control::escapeUtf8 (wellFormed, Control::terminal).c_str());
            juce::String line;

            // Left: U+FFFE and U+FFFF, which UTF-8 can hold and XML cannot.
            for (auto p = escaped.getCharPointer(); ! p.isEmpty();)
            {
                const auto c = p.getAndAdvance();
                line << (isXmlCharacter (c) ? juce::String::charToString (c) : Control::escapeFor (c, Control::terminal));
            }

            return line;
        }

        /** To the microsecond: creating an instance often takes less than a millisecond. */
        juce::String formatSeconds (double seconds)
        {
            return juce::String (seconds, 6);
        }

        /** How one test case ended, and what its element says about it. */
        struct Verdict
        {
            enum class Kind
            {
                passed,
                failure,   // what is tested failed
                error,     // it could not be tested
                skipped
            };

            Kind kind = Kind::passed;
            juce::String message;
            juce::String type;          // a failure's kind, e.g. a scan's outcome; empty: none
            juce::StringArray details;  // the element's text, one line each
        };

        /** The counts and time that a suite, and the whole report, carry as attributes. */
        struct Tally
        {
            int tests = 0, failures = 0, errors = 0, skipped = 0;
            double seconds = 0;
            bool timed = false;   // some case has a time

            void count (const Verdict& verdict, std::optional<double> caseSeconds)
            {
                ++tests;
                failures += verdict.kind == Verdict::Kind::failure ? 1 : 0;
                errors += verdict.kind == Verdict::Kind::error ? 1 : 0;
                skipped += verdict.kind == Verdict::Kind::skipped ? 1 : 0;

                if (caseSeconds.has_value())
                {
                    seconds += *caseSeconds;
                    timed = true;
                }
            }

            void add (const Tally& other)
            {
                tests += other.tests;
                failures += other.failures;
                errors += other.errors;
                skipped += other.skipped;
                seconds += other.seconds;
                timed = timed || other.timed;
            }

            void setAttributes (juce::XmlElement& element) const
            {
                element.setAttribute ("tests", tests);
                element.setAttribute ("failures", failures);
                element.setAttribute ("errors", errors);
                element.setAttribute ("skipped", skipped);

                if (timed)
                    element.setAttribute ("time", formatSeconds (seconds));
            }
        };

        /** One bundle's <testsuite>, case by case. */
        class SuiteWriter
        {
        public:
            SuiteWriter (juce::XmlElement& parent, const Entry& bundle)
                : suite (*parent.createNewChildElement ("testsuite")), classname (toLine (bundle.result.file))
            {
                suite.setAttribute ("name", classname);
                auto* properties = suite.createNewChildElement ("properties");

                for (const auto& [name, value] : { std::pair { "fromCache", bundle.result.fromCache },
                                                   std::pair { "checksFromCache", bundle.checksFromCache } })
                {
                    auto* property = properties->createNewChildElement ("property");
                    property->setAttribute ("name", name);
                    property->setAttribute ("value", value ? "true" : "false");
                }
            }

            void addCase (const juce::String& name, std::optional<double> seconds, const Verdict& verdict)
            {
                auto* testCase = suite.createNewChildElement ("testcase");
                testCase->setAttribute ("classname", classname);
                testCase->setAttribute ("name", name);

                if (seconds.has_value())
                    testCase->setAttribute ("time", formatSeconds (*seconds));

                tally.count (verdict, seconds);

                if (verdict.kind == Verdict::Kind::passed)
                    return;

                auto* element = testCase->createNewChildElement (getElementName (verdict.kind));
                element->setAttribute ("message", verdict.message);

                if (verdict.type.isNotEmpty())
                    element->setAttribute ("type", verdict.type);

                if (! verdict.details.isEmpty())
                    element->addTextElement (verdict.details.joinIntoString ("\n"));
            }

            /** Sets the suite's counts; returns them for the report's. */
            const Tally& finish()
            {
                tally.setAttributes (suite);
                return tally;
            }

        private:
            static const char* getElementName (Verdict::Kind kind)
            {
                switch (kind)
                {
                    case Verdict::Kind::failure: return "failure";
                    case Verdict::Kind::error: return "error";
                    case Verdict::Kind::skipped:
                    case Verdict::Kind::passed: break;
                }

                return "skipped";
            }

            juce::XmlElement& suite;
            const juce::String classname;
            Tally tally;
        };

        //==============================================================================
        Verdict describeScan (const Entry& bundle)
        {
            using Outcome = zorva::FileScanResult::Outcome;
            const auto& result = bundle.result;

            if (! result.failed())
                return {};

            const auto reason = toLine (result.failureReason);

            if (result.outcome == Outcome::cancelled)
                return { Verdict::Kind::skipped, "not scanned: " + reason, {}, {} };

            if (! result.saysAnythingAboutTheBundle())
                return { Verdict::Kind::error, "not scanned: " + reason, {}, {} };

            Verdict failure { Verdict::Kind::failure, reason, zorva::ScanResultJson::getOutcomeName (result.outcome), { reason } };

            if (result.fromCache)
                failure.details.add ("blocked in the cache since " + bundle.scannedAt.toISO8601 (true) + "; --retry-failed scans it again");

            // A cached failure's log may have been removed since.
            if (result.scannerLogFile.existsAsFile())
                failure.details.add ("log: " + toLine (result.scannerLogFile.getFullPathName()));

            for (const auto& line : result.lastLogLines)
                failure.details.add ("| " + toLine (line));

            return failure;
        }

        /** Creating and preparing the instance are timed on their own (the check's figures, 0
            when not measured); the other steps only within the whole check. */
        std::optional<double> getStepSeconds (const zorva::PluginCheckResult& check, const juce::String& step)
        {
            const auto microseconds = step == Step::create    ? check.report.createMicroseconds
                                    : step == Step::prepare ? check.report.prepareMicroseconds
                                                            : 0;

            if (microseconds <= 0)
                return {};

            return microseconds / 1.0e6;
        }

        Verdict describeFailedStep (const zorva::PluginCheckResult& check, bool fromCache)
        {
            Verdict failure { Verdict::Kind::failure, toLine (check.failure), {}, { toLine (check.describe()) } };

            if (fromCache)
                failure.details.add ("from the cache; --recheck checks it again");

            return failure;
        }

        /** A case for each step of a check: passed up to its failed step, skipped after it. */
        void addCheck (SuiteWriter& suite, const juce::String& plugin, const zorva::PluginCheckResult& check, bool fromCache)
        {
            using Outcome = zorva::PluginCheckResult::Outcome;
            using Kind = Verdict::Kind;

            if (check.outcome == Outcome::notChecked)
            {
                const auto stopped = check.failure == zorva::FileScanResult::cancelledReason;
                suite.addCase (plugin + ": check", {}, { stopped ? Kind::skipped : Kind::error, toLine (check.describe()), {}, {} });
                return;
            }

            const auto failed = check.outcome == Outcome::failed;
            const auto& failedStep = check.failedStep;
            const auto isListed = std::any_of (std::begin (Step::inOrder), std::end (Step::inOrder),
                                               [&] (const char* step) { return failedStep == step; });

            // A step missing from the list (not unload) leaves no telling which of the listed ones ran.
            const auto unknownStep = failed && ! isListed && failedStep != Step::unload;
            const auto skippedAfter = "not run: the check failed at " + toLine (failedStep);
            auto failedYet = false;

            for (const auto* step : Step::inOrder)
            {
                const auto isTheFailedOne = failed && failedStep == step;
                const auto skipped = failedYet || unknownStep;

                suite.addCase (plugin + ": " + step, skipped || fromCache ? std::nullopt : getStepSeconds (check, step),
                               skipped          ? Verdict { Kind::skipped, skippedAfter, {}, {} }
                               : isTheFailedOne ? describeFailedStep (check, fromCache)
                                                : Verdict {});

                failedYet = failedYet || isTheFailedOne;
            }

            if (failed && ! isListed)
                suite.addCase (plugin + ": " + toLine (failedStep), {}, describeFailedStep (check, fromCache));
        }

        void addChecks (SuiteWriter& suite, const Entry& bundle)
        {
            const auto& result = bundle.result;

            for (int i = 0; i < result.plugins.size(); ++i)
            {
                const auto plugin = toLine (result.plugins.getReference (i).name);

                if ((size_t) i < result.checks.size())
                    addCheck (suite, plugin, result.checks[(size_t) i], bundle.checksFromCache);
                else
                    suite.addCase (plugin + ": check", {}, { Verdict::Kind::skipped, "not checked", {}, {} });
            }
        }
    }

    //==============================================================================
    std::unique_ptr<juce::XmlElement> createXml (const Report& report)
    {
        auto root = std::make_unique<juce::XmlElement> ("testsuites");
        root->setAttribute ("name", "zorva-scan");
        Tally total;

        for (const auto& bundle : report.bundles)
        {
            SuiteWriter suite (*root, bundle);
            const auto& result = bundle.result;

            // Only a scan made in this run took time in it.
            const auto scannedNow = ! result.fromCache && result.saysAnythingAboutTheBundle();
            suite.addCase ("scan", scannedNow ? std::optional (result.scanSeconds) : std::nullopt, describeScan (bundle));
            addChecks (suite, bundle);
            total.add (suite.finish());
        }

        total.setAttributes (*root);
        return root;
    }

    std::string createDocument (const Report& report)
    {
        // A test case a line, for whoever reads the file itself or greps it.
        juce::XmlElement::TextFormat format;
        format.newLineChars = "\n";
        format.lineWrapLength = std::numeric_limits<int>::max();
        return createXml (report)->toString (format).toStdString();
    }
}
