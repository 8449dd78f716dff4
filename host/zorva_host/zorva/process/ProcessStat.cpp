/*
 * Turns the text the kernel gives under /proc into process identity, resident memory and CPU time.
 * readProcFile fetches a whole small file in one go; ProcessStat::read hands that text to parse,
 * then checks that it is about the pid asked for, while readCpuSeconds scans two such files
 * itself. ResidentMemory goes its own way, keeping one descriptor between open and close so that
 * it can be read again and again. Failures come back as a juce::Result, or as 0 bytes or -1.0
 * seconds where a plain number is returned.
 */
#include <zorva/process/ProcessStat.h>

#include <zorva/PosixIo.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <utility>

namespace zorva
{
    namespace
    {
        /** Takes the next space-separated field off the front of 'rest'. */
        std::string_view takeField (std::string_view& rest)
        {
            // With nothing left, find_first_not_of gives npos, which min turns into the size:
            // remove_prefix stays in range and the field comes out empty. A newline ends a field
            // but is not skipped, so later calls keep returning empty fields.
            const auto start = std::min (rest.find_first_not_of (' '), rest.size());
            rest.remove_prefix (start);
            const auto length = std::min (rest.find_first_of (" \n"), rest.size());
            const auto field = rest.substr (0, length);
            rest.remove_prefix (length);
            return field;
        }

        template <typename Number>
        bool toNumber (std::string_view field, Number& number)
        {
            const auto* end = field.data() + field.size();
            const auto [last, error] = std::from_chars (field.data(), end, number);
            // The whole field must be used up: "12x" stops at 'x' and is refused, as is a value
            // too large for Number.
            return ! field.empty() && error == std::errc() && last == end;
        }
    }

    juce::Result ProcessStat::parse (std::string_view text, ProcessStat& result)
    {
        // First '(' and last ')': in "1234 (a) b) S 1" they are at 5 and 10, so the name is "a) b"
        // and the fields go on from " S 1".
        const auto startOfName = text.find ('(');
        const auto endOfName = text.rfind (')');

        if (startOfName == std::string_view::npos || endOfName == std::string_view::npos || endOfName < startOfName)
            return juce::Result::fail ("no command name in parentheses");

        ProcessStat stat;
        auto beforeName = text.substr (0, startOfName);

        if (! toNumber (takeField (beforeName), stat.pid))
            return juce::Result::fail ("no process id before the command name");

        // Fields numbered as in proc(5): 1 is the pid, 2 the command name, and 3 the first after it.
        auto rest = text.substr (endOfName + 1);
        auto ok = true;

        // Goes no further than the start time, field 22; whatever follows is not looked at.
        for (int number = 3; number <= 22 && ok; ++number)
        {
            const auto field = takeField (rest);

            switch (number)
            {
                case 3:
                    ok = field.size() == 1;
                    stat.state = field.empty() ? 0 : field[0];
                    break;
                case 4: ok = toNumber (field, stat.parent); break;
                case 5: ok = toNumber (field, stat.group); break;
                case 6: ok = toNumber (field, stat.session); break;
                case 22: ok = toNumber (field, stat.startTime); break;
                // The fields we don't keep must still be there, so text cut short before field 22
                // fails.
                default: ok = ! field.empty(); break;
            }

            if (! ok)
                return juce::Result::fail ("field " + juce::String (number) + " is missing or not valid");
        }

        // Assigned only once every field has passed: a failure leaves the caller's result as it
        // was.
        result = stat;
        return juce::Result::ok();
    }

    juce::Result readProcFile (pid_t pid, const char* name, size_t maxSize, std::string& text)
    {
        text.clear();
        const auto path = "/proc/" + std::to_string (pid) + "/" + name;
        const auto fd = ::open (path.c_str(), O_RDONLY | O_CLOEXEC);

        if (fd < 0)
            return juce::Result::fail ("cannot open " + juce::String (path) + ": " + posix::errorText (errno));

        char buffer[4096];
        auto error = 0;

        // A file longer than maxSize is cut there and still counts as success.
        while (text.size() < maxSize)
        {
            const auto length = ::read (fd, buffer, std::min (sizeof (buffer), maxSize - text.size()));

            if (length < 0 && errno == EINTR)
                continue;

            if (length <= 0)
            {
                // errno is kept now because the close below may overwrite it; a length of 0 is the
                // end of the file, not an error.
                error = length < 0 ? errno : 0;
                break;
            }

            text.append (buffer, (size_t) length);
        }

        ::close (fd);

        if (error != 0)
            return juce::Result::fail ("cannot read " + juce::String (path) + ": " + posix::errorText (error));

        return juce::Result::ok();
    }

    namespace
    {
        /** "size resident shared text lib data dt", in pages: resident is status's VmRSS, for a
            fraction of what rendering the whole status file costs. */
        juce::int64 parseResidentBytes (const char* statm)
        {
            unsigned long long sizePages = 0, residentPages = 0;

            if (std::sscanf (statm, "%llu %llu", &sizePages, &residentPages) != 2)
                return 0;

            // Widened before multiplying: 25600 pages of 4096 bytes are 104857600 bytes.
            return (juce::int64) residentPages * (juce::int64) ::sysconf (_SC_PAGESIZE);
        }
    }

    void ResidentMemory::open (pid_t pid)
    {
        // Lets go of an earlier process's descriptor first, so open may be called repeatedly. If
        // opening fails, fd is negative and readBytes gives 0.
        close();
        fd = ::open (("/proc/" + std::to_string (pid) + "/statm").c_str(), O_RDONLY | O_CLOEXEC);
    }

    void ResidentMemory::close()
    {
        // Resetting fd to -1 makes a second close, such as the destructor's, do nothing.
        if (fd >= 0)
            ::close (std::exchange (fd, -1));
    }

    juce::int64 ResidentMemory::readBytes() const
    {
        if (fd < 0)
            return 0;

        // Read from the start each time: the kernel renders the file anew for that.
        char statm[256];
        ssize_t length = -1;

        do
            length = ::pread (fd, statm, sizeof (statm) - 1, 0);
        while (length < 0 && errno == EINTR);

        if (length <= 0)
            return 0;

        // The read left one byte of the buffer free for this terminator, which sscanf needs.
        statm[length] = 0;
        return parseResidentBytes (statm);
    }

    double readCpuSeconds (pid_t pid)
    {
        // "time on a CPU, time waiting on a run queue, time slices", the times in nanoseconds.
        std::string text;
        unsigned long long onCpuNs = 0;

        // Only the first number is taken: 2500000000 ns gives 2.5. A missing or unreadable
        // schedstat falls through to the ticks.
        if (readProcFile (pid, "schedstat", 256, text).wasOk() && std::sscanf (text.c_str(), "%llu", &onCpuNs) == 1)
            return (double) onCpuNs / 1.0e9;

        // utime and stime, fields 14 and 15, counted from the end of the command name.
        unsigned long long userTicks = 0, systemTicks = 0;

        if (readProcFile (pid, "stat", 4096, text).failed())
            return -1.0;

        const auto endOfName = text.rfind (')');

        // The eleven skipped items are fields 3 to 13; they don't count in sscanf's result, so 2
        // means both times were read.
        if (endOfName == std::string::npos
            || std::sscanf (text.c_str() + endOfName + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &userTicks, &systemTicks) != 2)
            return -1.0;

        // At 100 ticks a second, 200 user and 50 system ticks give 2.5.
        return (double) (userTicks + systemTicks) / (double) ::sysconf (_SC_CLK_TCK);
    }

    juce::Result ProcessStat::read (pid_t pid, ProcessStat& result)
    {
        std::string text;

        if (auto read = readProcFile (pid, "stat", 4096, text); read.failed())
            return read;

        ProcessStat stat;

        // Parsed into a local, since the pid check below can still reject it and result must then
        // stay untouched.
        if (auto parsed = parse (text, stat); parsed.failed())
            return juce::Result::fail ("/proc/" + juce::String (pid) + "/stat: " + parsed.getErrorMessage());

        if (stat.pid != pid)
            return juce::Result::fail ("/proc/" + juce::String (pid) + "/stat names process " + juce::String (stat.pid));

        result = stat;
        return juce::Result::ok();
    }
}
