#pragma once

namespace zorva
{
    /** How many CPUs this process may keep busy at once: those its affinity mask allows (as
        taskset, a cpuset or a container's CPU list set it), and no more than its cgroup's CPU
        quota (cpu.max) lets it use. At least 1. juce::SystemStats::getNumCpus() counts the
        machine's CPUs, however few of them are ours: as many scanners as that on two allowed
        CPUs would only wait for each other.
    */
    int getNumUsableCpus();
}
