/*
 * Installs itself as JUCE's global logger and stores each message under a mutex, so other threads
 * may log while a test reads copies.
 */
#pragma once

#include <juce_core/juce_core.h>

#include <mutex>

namespace zorva::test
{
    /** Collects what is written to juce::Logger while it exists. */
    struct CapturingLogger : public juce::Logger
    {
        CapturingLogger() { juce::Logger::setCurrentLogger (this); }
        /* Leaves no logger current, whichever was set before, so the lifetimes of two instances
           must not overlap. */
        ~CapturingLogger() override { juce::Logger::setCurrentLogger (nullptr); }

        void logMessage (const juce::String& message) override
        {
            const std::lock_guard<std::mutex> sl (lock);
            lines.add (message);
        }

        juce::String getText()
        {
            const std::lock_guard<std::mutex> sl (lock);
            return lines.joinIntoString ("\n");
        }

        /* Matching is case-sensitive, and the result keeps logged order, duplicates included. */
        juce::StringArray linesContaining (const juce::String& text)
        {
            const std::lock_guard<std::mutex> sl (lock);
            juce::StringArray found;

            for (auto& line : lines)
                if (line.contains (text))
                    found.add (line);

            return found;
        }

        std::mutex lock;
        juce::StringArray lines;
    };
}
