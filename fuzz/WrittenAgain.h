#pragma once

// What the reply fuzzers check of every block the host's decoder accepted: that the encoder
// makes the same block of it again, so that the decoder never misreads a reply.

#include <zorva/ScannerMessages.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zorva::fuzz
{
    /** Traps unless 'write' gives the block's fields, in a reply block of the block's length. */
    template <typename WriteFields>
    void requireWrittenAgain (const std::uint8_t* data, std::size_t size, WriteFields&& write)
    {
        juce::MemoryOutputStream fields;
        write (fields);

        if (fields.getDataSize() > size || std::memcmp (fields.getData(), data, fields.getDataSize()) != 0)
            __builtin_trap();

        ScannerMessages::withReplyBlock (write, [&] (const juce::MemoryBlock& block) {
            if (block.getSize() != size)
                __builtin_trap();
        });
    }
}
