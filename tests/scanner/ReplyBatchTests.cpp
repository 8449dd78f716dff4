// How the scanner holds an answer's replies and writes them to its pipe at once, against a
// real FIFO opened as the host opens it (for reading, without blocking).

#include "reply_batch.h"

#include <zorva/JuceCompat.h>
#include <zorva/ScannerMessages.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace
{
    /** A FIFO named as the worker's for "--zorva-plugin-scanner:<base>", with the host's read end open. */
    struct HostFifo
    {
        // The base path sits in a directory of its own, which must exist before mkfifo can
        // succeed. Failures here are EXPECTs, so a test goes on with readEnd at -1 and fails at
        // its reads.
        HostFifo()
        {
            base = folder.getFile().getChildFile ("pipe").getFullPathName();
            folder.getFile().createDirectory();
            EXPECT_EQ (::mkfifo ((base + "_in").toRawUTF8(), 0600), 0);
            // O_RDWR makes the host its own writer, so an empty FIFO gives an error (EAGAIN)
            // rather than end of file, and readAll turns that into an empty block. The open read
            // end also lets a non-blocking writer open the FIFO, which would otherwise fail with
            // ENXIO.
            readEnd = ::open ((base + "_in").toRawUTF8(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            EXPECT_GE (readEnd, 0);
        }

        ~HostFifo()
        {
            ::close (readEnd);
            // The FIFO has to go with the folder, because TemporaryFile's own clean-up cannot
            // delete a directory that still has contents.
            folder.getFile().deleteRecursively();
        }

        // The extra argument checks that the pipe name ends at the space and does not swallow what
        // follows.
        juce::String commandLine() const { return zorva::ScannerMessages::commandLineArgument (base) + " --more"; }

        /** Whatever the FIFO holds, in one read. */
        juce::MemoryBlock readAll() const
        {
            std::vector<char> buffer (1 << 20);
            const auto n = ::read (readEnd, buffer.data(), buffer.size());
            return n > 0 ? juce::MemoryBlock (buffer.data(), (size_t) n) : juce::MemoryBlock();
        }

        // Supplies a unique name; nothing exists on disk until createDirectory is called.
        juce::TemporaryFile folder;
        juce::String base;
        int readEnd = -1;
    };

    // The size is passed explicitly because the texts contain zero bytes: "DESC\0a" is 6 bytes,
    // where strlen would stop at 4.
    juce::MemoryBlock block (const char* text, size_t size) { return { text, size }; }

    /** The replies as JUCE's connection frames each: magic number, size, message. */
    juce::MemoryBlock framed (const std::vector<juce::MemoryBlock>& replies)
    {
        juce::MemoryOutputStream out;

        for (const auto& reply : replies)
        {
            out.write ("\x04\xaf\x2b\x71", 4);
            // writeInt is little-endian, and the size leaves out the 8 header bytes: a 6-byte
            // reply takes 14 bytes in the pipe.
            out.writeInt ((int) reply.getSize());
            out << reply;
        }

        return out.getMemoryBlock();
    }
}

TEST (ReplyBatch, FindsTheFifoTheWorkerWritesTo)
{
    struct Case
    {
        const char* commandLine;
        const char* fifo;
    };

    const Case cases[] {
        { "--zorva-plugin-scanner:/run/x/p1", "/run/x/p1_in" },
        { "  --zorva-plugin-scanner:/run/x/p1 --other", "/run/x/p1_in" },
        { "--zorva-plugin-scanner:name", "/tmp/name_in" },   // JUCE's NamedPipe puts a bare name in /tmp
        { "--zorva-plugin-scanner:", "" },
        { "--other:/run/x/p1", "" },
        { "", "" }
    };

    for (const auto& c : cases)
        EXPECT_EQ (ReplyBatch::findWorkerFifo (c.commandLine, zorva::ScannerMessages::commandLinePrefix), juce::String (c.fifo))
            << c.commandLine;
}

TEST (ReplyBatch, NamesTheFilesJucesNamedPipeMakes)
{
    // A pipe JUCE creates itself, by an absolute name and by a bare one: its FIFOs are where the
    // scanner looks for its own.
    juce::TemporaryFile folder;
    ASSERT_TRUE (folder.getFile().createDirectory());
    // A bare name lands in the shared /tmp, so a random part keeps parallel runs from colliding.
    const auto bareName = "zorva-reply-batch-" + juce::String::toHexString (juce::Random::getSystemRandom().nextInt64());

    for (const auto& name : { folder.getFile().getChildFile ("pipe").getFullPathName(), bareName })
    {
        juce::NamedPipe pipe;
        // With true, creation fails if the FIFOs already exist, so the files checked below are
        // this pipe's own. They are checked while the pipe is in scope, since its destructor
        // removes them.
        ASSERT_TRUE (pipe.createNewPipe (name, true)) << name;
        const auto files = zorva::juceCompat::namedPipeFiles (name);

        for (const auto* end : { "_in", "_out" })
        {
            struct stat info {};
            EXPECT_EQ (::stat ((files + end).toRawUTF8(), &info), 0) << files << end;
            EXPECT_TRUE (S_ISFIFO (info.st_mode)) << files << end;
        }
    }

    folder.getFile().deleteRecursively();
}

TEST (ReplyBatch, HoldsAnAnswerUntilItsEndThenWritesItFramedInOneWrite)
{
    HostFifo host;
    std::vector<juce::MemoryBlock> sentAlone;
    ReplyBatch batch ([&] (const juce::MemoryBlock& b) { sentAlone.push_back (b); return true; });
    ASSERT_TRUE (batch.openPipe (host.commandLine(), zorva::ScannerMessages::commandLinePrefix));

    // With three headers these come to 14 + 15 + 15 = 44 bytes, well within one atomic write.
    const std::vector<juce::MemoryBlock> replies { block ("DESC\0a", 6), block ("DESC\0bb", 7), block ("DONE\0\0\0", 7) };

    for (const auto& reply : replies)
        batch.add (reply);

    EXPECT_EQ (host.readAll().getSize(), 0u) << "nothing goes before the answer's end";

    batch.flush();
    EXPECT_EQ (host.readAll(), framed (replies)) << "the bytes JUCE's connection would have sent, back to back";
    // An empty list shows that the replies did not also go through the fallback callback, which
    // would deliver them twice.
    EXPECT_TRUE (sentAlone.empty());

    batch.flush();
    EXPECT_EQ (host.readAll().getSize(), 0u) << "what was sent is not held any more";
}

TEST (ReplyBatch, SendsRepliesOneByOneThroughTheConnectionWhenTheyCannotGoInOneAtomicWrite)
{
    struct Case
    {
        const char* label;
        bool pipeOpen;
        size_t replySize;
        bool pipeFull;
    };

    // With a PIPE_BUF of 4096, the second case holds 2048 + 2049 + 7 bytes plus 24 of headers,
    // 4128 in all, so the batch is too large although each reply would fit alone.
    const Case cases[] {
        { "withoutAPipeOfItsOwn", false, 10, false },
        { "largerThanAnAtomicWrite", true, PIPE_BUF / 2, false },
        { "aPipeWithoutRoom", true, 10, true },
    };

    for (const auto& c : cases)
    {
        HostFifo host;
        std::vector<juce::MemoryBlock> sentAlone;
        ReplyBatch batch ([&] (const juce::MemoryBlock& b) { sentAlone.push_back (b); return true; });

        if (c.pipeOpen)
        {
            ASSERT_TRUE (batch.openPipe (host.commandLine(), zorva::ScannerMessages::commandLinePrefix)) << c.label;
        }

        // A host that does not read: the FIFO is filled up to the last byte through a writer of its own.
        if (c.pipeFull)
        {
            // Non-blocking, so that the loops below end with a failed write once the FIFO is full
            // instead of hanging.
            const auto filler = ::open ((host.base + "_in").toRawUTF8(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE (filler, 0);
            const std::vector<char> bytes (4096, 'x');

            while (::write (filler, bytes.data(), bytes.size()) > 0) {}
            // A block of up to PIPE_BUF bytes is written whole or not at all, so the loop above
            // can stop with some room left; single bytes use it up.
            while (::write (filler, bytes.data(), 1) > 0) {}

            ::close (filler);
        }

        // The sizes differ by one so that swapped replies would not compare equal.
        const std::vector<juce::MemoryBlock> replies { juce::MemoryBlock (c.replySize, true), juce::MemoryBlock (c.replySize + 1, true),
                                                       block ("DONE\0\0\0", 7) };

        for (const auto& reply : replies)
            batch.add (reply);

        batch.flush();
        EXPECT_EQ (sentAlone, replies) << c.label << ": each reply through the connection, in order";
    }
}

TEST (ReplyBatch, WritesToNoFileThatStandsWhereTheFifoWouldBe)
{
    // A relative pipe name lives in /tmp, where anybody may leave a file of that name.
    juce::TemporaryFile folder;
    ASSERT_TRUE (folder.getFile().createDirectory());
    const auto base = folder.getFile().getChildFile ("pipe").getFullPathName();
    const juce::File planted (base + "_in");
    // An ordinary file opens for writing without error, so a successful open alone does not show
    // that the path is a FIFO.
    ASSERT_TRUE (planted.create());

    std::vector<juce::MemoryBlock> sentAlone;
    ReplyBatch batch ([&] (const juce::MemoryBlock& b) { sentAlone.push_back (b); return true; });
    EXPECT_FALSE (batch.openPipe (zorva::ScannerMessages::commandLineArgument (base), zorva::ScannerMessages::commandLinePrefix));

    const std::vector<juce::MemoryBlock> replies { block ("DONE\0\0\0", 7) };
    batch.add (replies[0]);
    batch.flush();

    // The file was created empty, so a single stray byte would show.
    EXPECT_EQ (planted.getSize(), 0) << "nothing written into the planted file";
    EXPECT_EQ (sentAlone, replies) << "the reply went through the connection";
    folder.getFile().deleteRecursively();
}
