#pragma once

/** What the figures of zorva-scan's check table mean, in one place for the legend under the
    table and for --help (and so the man page): a share of real time is easily taken for a share
    of the whole machine, and a figure measured once on a busy machine for a property of the
    plug-in. The terms are the table's headings. */
namespace CheckLegend
{
    struct Term
    {
        const char* name;
        const char* meaning;
    };

    inline constexpr Term terms[] {
        { "Open", "the time to create and prepare the plug-in, in milliseconds (ms)" },
        { "CPU", "the time to process one block as a percentage of the block's duration, on one core, not of the whole machine" },
        { "Latency", "the delay the plug-in reports, in samples (smp)" }
    };

    inline constexpr const char* whenMeasured =
        "The figures were measured once, under whatever else the machine was doing in that run; a check from the cache "
        "shows those of the run that made it (--recheck measures again).";
}
