#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

/** How a child process ended and what it printed. */
struct ToolRun
{
    int exitStatus = -1;   // -1 if it was killed by a signal
    int terminationSignal = 0;
    std::string out, err;
};

/** Where the child's standard output goes: captured as ToolRun::out, or somewhere a write fails. */
enum class OutputTarget
{
    captured,
    fullDevice,       // /dev/full: every write fails with ENOSPC
    closed,           // descriptor 1 not open at all
    pipeNobodyReads   // a pipe whose reading end is closed before the child starts: EPIPE
};

/** Runs an executable with its standard output and error captured separately
    (juce::ChildProcess can only merge them) and standard input closed.
*/
class ToolProcess
{
public:
    /** Variables in the map are added to (or replace those of) this process's environment;
        an empty value removes the variable. With stderrToTerminal, the child's stderr is
        a pseudo-terminal whose output is captured as err, terminalColumns wide (0: a
        terminal that gives no width).
    */
    ToolProcess (const std::vector<std::string>& commandLine,
                 const std::map<std::string, std::string>& environment,
                 bool stderrToTerminal = false,
                 OutputTarget stdoutTarget = OutputTarget::captured,
                 int terminalColumns = 0);
    ~ToolProcess();

    pid_t getPid() const noexcept { return pid; }

    /** Reads everything the child prints until it exits. */
    ToolRun wait();

private:
    pid_t pid = -1;
    int outFd = -1, errFd = -1;
    bool waited = false;
};

inline ToolRun runProcess (const std::vector<std::string>& commandLine,
                           const std::map<std::string, std::string>& environment = {},
                           bool stderrToTerminal = false,
                           OutputTarget stdoutTarget = OutputTarget::captured,
                           int terminalColumns = 0)
{
    return ToolProcess (commandLine, environment, stderrToTerminal, stdoutTarget, terminalColumns).wait();
}
