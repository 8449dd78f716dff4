/*
 * Turns the scan cache's entries into one binary string and back. When writing, Writer gives each
 * distinct string a number and gathers the entries into blocks; the strings and then the blocks go
 * between a header and a hash. When reading, readShares compares the header and the hash before it
 * decodes anything, finds where the blocks lie, and has them decoded in shares that use one
 * StringTable between them. Nothing in the bytes says what a value is, so writeEntry and readEntry
 * must handle the same members, with the same types, in the same order, and a change to that order
 * needs a new formatVersion.
 */
#include <zorva/cache/ScanCacheIndex.h>
#include <zorva/cache/ScanResultJson.h>
#include <zorva/cache/ScanResultReader.h>
#include <zorva/cache/WorkShares.h>

#include <zorva/ScannerMessages.h>

#include <cstring>
#include <memory>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace zorva::ScanCacheIndex
{
    namespace
    {
        using Trouble = CacheFileCheck::Trouble;
        using DescriptionForm = ScannerMessages::DescriptionForm;

        // Eight characters without a terminating zero, so it is compared by memcmp over its size,
        // never as a C string.
        constexpr char tag[8] = { 'Z', 'O', 'R', 'V', 'A', 'I', 'D', 'X' };
        constexpr juce::uint32 formatVersion = 1;
        // Its four bytes all differ, so a machine of the opposite byte order reads 0x04030201
        // here, and readShares calls the index stale.
        constexpr juce::uint32 byteOrderMark = 0x01020304;
        // For example, 600 entries make blocks of 256, 256 and 88.
        constexpr juce::uint32 entriesPerBlock = 256;   // blocks are read on threads of their own

        // Written and read as raw bytes: moving, adding or resizing a member changes the format.
        // The members fill 8 + 8 + 16 + 24 + 8 = 64 bytes and leave no gaps between them where
        // each is aligned to its own size.
        struct Header
        {
            char tag[8];
            juce::uint32 version, byteOrder;
            juce::uint64 device, inode;
            juce::int64 size, modificationTimeNs, changeTimeNs;
            juce::uint64 payloadSize;
        };

        static_assert (std::is_trivially_copyable_v<Header>);

        /** Catches a file cut short or bytes changed on the disk, word by word: every warm run checks it whole. */
        juce::uint64 hashOf (const char* data, size_t size)
        {
            // The size goes into the starting value because the tail is filled up with zeros:
            // without it, a text and the same text with a zero byte after it could hash alike.
            constexpr juce::uint64 multiplier = 0x100000001b3ull;
            juce::uint64 hash = 0xcbf29ce484222325ull ^ size;
            size_t i = 0;

            for (; i + 8 <= size; i += 8)
            {
                // Copied rather than read through a cast pointer, as the data need not be aligned
                // for eight-byte words.
                juce::uint64 word;
                std::memcpy (&word, data + i, 8);
                hash = (hash ^ word) * multiplier;
                // Multiplying carries changes only towards the higher bits; the shift brings them
                // down again, so that the next words mix with them.
                hash ^= hash >> 29;
            }

            // The 0 to 7 bytes left over, filled up with zeros: of 20 bytes the loop takes 16, and
            // 4 are copied here.
            juce::uint64 tail = 0;
            std::memcpy (&tail, data + i, size - i);
            hash = (hash ^ tail) * multiplier;
            return hash ^ (hash >> 32);
        }

        CacheFileCheck damaged (const juce::String& what)
        {
            return CacheFileCheck::fail (Trouble::damaged, "damaged (" + what + ")");
        }

        //==============================================================================
        class Writer
        {
        public:
            // Appends the value's own bytes, as wide as its type. Callers therefore cast to a type
            // of fixed width, and Reader must get that very type back.
            template <typename Value>
            void put (Value value)
            {
                static_assert (std::is_arithmetic_v<Value>);
                block.append (reinterpret_cast<const char*> (&value), sizeof (value));
            }

            // One byte, 0 or 1; Reader::get refuses any other value.
            void put (bool value) { put ((juce::uint8) (value ? 1 : 0)); }
            // Only the string's number goes into the entry; the text itself is written once, by
            // getPayload.
            void put (const juce::String& text) { put (numberOf (text)); }

            /** Ends a block of entries: its size in bytes and its number of entries go before it. */
            void endBlock (juce::uint32 numEntries)
            {
                // Counts the entries' bytes alone, not the 12 bytes of size and count put before
                // them; readShares skips exactly this many to reach the next block.
                const juce::uint64 size = block.size();
                blocks.append (reinterpret_cast<const char*> (&size), sizeof (size));
                blocks.append (reinterpret_cast<const char*> (&numEntries), sizeof (numEntries));
                blocks += block;
                // Only the bytes start afresh: the strings' numbers run on through all blocks, so
                // a later block can refer to a string first met in an earlier one.
                block.clear();
            }

            /** The strings, then the blocks: the payload. */
            std::string getPayload() const
            {
                // Takes in ended blocks only, so endBlock must have been called for the last
                // entries. The strings "ab" and "" come out as the count 2, the length 2, the two
                // letters and the length 0: 14 bytes.
                std::string payload;
                const auto append = [&payload] (juce::uint32 n) { payload.append (reinterpret_cast<const char*> (&n), sizeof (n)); };
                append ((juce::uint32) strings.size());

                for (const auto* text : strings)
                {
                    append ((juce::uint32) text->size());
                    payload += *text;
                }

                return payload + blocks;
            }

        private:
            juce::uint32 numberOf (const juce::String& text)
            {
                // A new text gets the number of strings so far, a known one keeps its own: "a",
                // "b", "a" give 0, 1, 0.
                const auto [it, isNew] = numbers.try_emplace (text.toStdString(), (juce::uint32) strings.size());

                if (isNew)
                    strings.push_back (&it->first);

                return it->second;
            }

            // The entries since the last endBlock, and the ended blocks with their sizes and
            // counts.
            std::string block, blocks;
            std::unordered_map<std::string, juce::uint32> numbers;   // its nodes stay where they are: strings points at their keys
            // In the order of their numbers, which is how the reader finds them again: a string's
            // number is its place in the list.
            std::vector<const std::string*> strings;
        };

        // No checks give an empty string rather than "[]"; readChecks takes that as none and
        // parses nothing.
        juce::String checksToJson (const std::vector<PluginCheckResult>& checks)
        {
            if (checks.empty())
                return {};

            auto array = Json::array();

            for (const auto& check : checks)
                array.push_back (ScanResultJson::toJson (check));

            // Bytes that are not UTF-8 are replaced, where dump would otherwise throw and no index
            // would be written.
            const auto text = array.dump (-1, ' ', false, Json::error_handler_t::replace);
            return juce::String::fromUTF8 (text.data(), (int) text.size());
        }

        // Each put here has its get in readEntry, at the same place and of the same type.
        void writeEntry (Writer& out, const ScanCache::Entry& entry)
        {
            const auto& result = entry.result;
            out.put (result.file);
            out.put ((juce::uint8) result.outcome);
            out.put (result.failureReason);
            out.put (result.scanSeconds);
            // No log file is written as empty text, which is not an absolute path, so readEntry
            // leaves the file unset.
            out.put (result.scannerLogFile == juce::File() ? juce::String() : result.scannerLogFile.getFullPathName());
            out.put ((juce::uint32) result.lastLogLines.size());

            for (const auto& line : result.lastLogLines)
                out.put (line);

            out.put ((juce::int32) result.scannerEnd.signal);
            out.put ((juce::int32) result.scannerEnd.exitStatus);
            out.put (result.scannerEnd.secondsAfterListing);
            out.put (entry.module.size);
            out.put (entry.module.modificationTimeNs);
            out.put (entry.scannedAt.toMilliseconds());
            out.put ((juce::uint32) result.plugins.size());

            // readEntry walks the members by the same function in the same form, which is what
            // keeps their order alike. Members added to that walk change this format too.
            for (auto description : result.plugins)
                ScannerMessages::forEachDescriptionMember (description, DescriptionForm::description, [&out] (const char*, auto& member) {
                    using Member = std::decay_t<decltype (member)>;

                    // Gives an int a fixed width in the file; readEntry reads it as 32 bits as
                    // well.
                    if constexpr (std::is_same_v<Member, int>)
                        out.put ((juce::int32) member);
                    else
                        out.put (member);

                    return true;
                });

            out.put (checksToJson (result.checks));
        }

        //==============================================================================
        /** Where each of the payload's strings lies: checked once, then made into juce::Strings by each reader. */
        struct StringTable
        {
            // Views into the bytes being read, not copies: they hold only as long as that string
            // lives unchanged.
            std::vector<std::string_view> texts;
        };

        /** Reads what Writer wrote; once anything is out of place, every later read fails too. */
        class Reader
        {
        public:
            // Without a table only numbers and the table itself can be read, and getting a string
            // fails. With one, there is an empty place for each string, filled when the string is
            // first asked for.
            Reader (const char* begin, const char* end, const StringTable* table = nullptr)
                : position (begin), limit (end), strings (table)
            {
                if (table != nullptr)
                    made.resize (table->texts.size());
            }

            template <typename Value>
            bool get (Value& value)
            {
                static_assert (std::is_arithmetic_v<Value>);

                // Compares with the bytes left rather than moving the position first, so it never
                // passes the limit: with 3 bytes left, a 32-bit read fails and leaves the value as
                // it was.
                if (! ok || (size_t) (limit - position) < sizeof (value))
                    return ok = false;

                // Strings of any length come before the blocks, so a value may lie at any offset
                // and is copied out, not read in place.
                std::memcpy (&value, position, sizeof (value));
                position += sizeof (value);
                return true;
            }

            // Goes through a byte, because copying anything but 0 or 1 into a bool would be
            // undefined.
            bool get (bool& value)
            {
                juce::uint8 byte = 0;

                if (! get (byte) || byte > 1)
                    return ok = false;

                value = byte == 1;
                return true;
            }

            bool get (juce::String& text)
            {
                juce::uint32 number = 0;

                // The number comes from the file, so it is held against the table's size before it
                // is used as an index.
                if (! get (number) || strings == nullptr || number >= made.size())
                    return ok = false;

                // Each reader makes its own: threads sharing one juce::String would contend for its count.
                auto& string = made[number];
                const auto view = strings->texts[number];

                // Empty means not made yet. A text that is itself empty has nothing to make, and
                // later uses of the same number only share the string made here.
                if (string.isEmpty() && ! view.empty())
                    string = juce::String::fromUTF8 (view.data(), (int) view.size());

                text = string;
                return true;
            }

            // Measured against what follows the count: with 10 bytes left, a count of 11 fails.
            // The refused number stays in 'count', so callers look at ok before using it.
            bool getCount (juce::uint32& count)
            {
                // Each counted thing takes a byte at least: a damaged count must not reserve gigabytes.
                return get (count) && (count <= (size_t) (limit - position) || (ok = false));
            }

            bool skip (juce::uint64 numBytes)
            {
                // The size is compared before it is added, so a huge one from the file cannot
                // carry the pointer out of range.
                if (! ok || (size_t) (limit - position) < numBytes)
                    return ok = false;

                position += numBytes;
                return true;
            }

            bool readStringTable (StringTable& table)
            {
                juce::uint32 count = 0;

                if (! getCount (count))
                    return false;

                table.texts.reserve (count);

                for (juce::uint32 i = 0; i < count; ++i)
                {
                    // The length is checked first, so the UTF-8 check stays within the payload.
                    // Since each text is checked here, get can make strings from the views without
                    // checking again.
                    juce::uint32 length = 0;

                    if (! get (length) || length > (size_t) (limit - position)
                        || ! juce::CharPointer_UTF8::isValidString (position, (int) length))
                        return ok = false;

                    table.texts.emplace_back (position, length);
                    position += length;
                }

                return true;
            }

            /** The next bytes to read, with the strings made so far kept. */
            void setRange (const char* begin, const char* end) noexcept
            {
                // Leaves ok alone: a reader that has failed stays failed in its next block too.
                position = begin;
                limit = end;
            }

            const char* getPosition() const noexcept { return position; }
            // False after a failure even if the position happens to be at the limit.
            bool isAtEnd() const noexcept { return ok && position == limit; }

            bool ok = true;

        private:
            const char* position;
            const char* limit;
            // Not owned, and null for a reader that only reads the table.
            const StringTable* strings;
            std::vector<juce::String> made;
        };

        // A block's entries, from after its size and count to its end. The number of entries is
        // what the file says; reading them shows whether it fits the bytes.
        struct Block
        {
            const char* begin;
            const char* end;
            juce::uint32 numEntries;
        };

        // A bundle has either no checks or one for each plug-in: 2 checks for 3 plug-ins are
        // damage.
        juce::Result readChecks (const juce::String& text, simdjson::dom::parser& parser, FileScanResult& result)
        {
            if (text.isEmpty())
                return juce::Result::ok();

            simdjson::dom::array checks;

            // Given a plain pointer and length, simdjson copies the text where it needs padding,
            // so the juce::String needs none. The array belongs to the parser and lasts until its
            // next parse.
            if (parser.parse (text.toRawUTF8(), text.getNumBytesAsUTF8()).get (checks) != simdjson::SUCCESS)
                return juce::Result::fail ("the checks of " + result.file + " are not a JSON array");

            for (const auto check : checks)
                if (const auto read = ScanResultReader::read (check, result.checks.emplace_back()); read.failed())
                    return juce::Result::fail ("a check of " + result.file + ": " + read.getErrorMessage());

            if (result.checks.size() != (size_t) result.plugins.size())
                return juce::Result::fail (juce::String ((int) result.checks.size()) + " checks for the "
                                           + juce::String (result.plugins.size()) + " plug-ins of " + result.file);

            return juce::Result::ok();
        }

        // Reads in writeEntry's order and judges afterwards. On damage the entry is left half
        // filled, for the caller to drop.
        CacheFileCheck readEntry (Reader& in, simdjson::dom::parser& parser, ScanCache::Entry& entry)
        {
            auto& result = entry.result;
            juce::uint8 outcome = 0;
            juce::String logFile, checks;
            juce::uint32 numLines = 0, numPlugins = 0;
            juce::int32 signal = 0, exitStatus = 0;
            juce::int64 scannedAt = 0;

            // The result is not needed: the first failure clears in.ok, every later get then fails
            // as well, and one test after the last read covers them all.
            in.get (result.file) && in.get (outcome) && in.get (result.failureReason) && in.get (result.scanSeconds)
                && in.get (logFile) && in.getCount (numLines);

            for (juce::uint32 i = 0; i < numLines && in.ok; ++i)
                if (juce::String line; in.get (line))
                    result.lastLogLines.add (line);

            in.get (signal) && in.get (exitStatus) && in.get (result.scannerEnd.secondsAfterListing)
                && in.get (entry.module.size) && in.get (entry.module.modificationTimeNs) && in.get (scannedAt)
                && in.getCount (numPlugins);

            // Only a count that getCount accepted may reserve storage; a refused one is still in
            // numPlugins.
            if (in.ok)
                result.plugins.ensureStorageAllocated ((int) numPlugins);

            for (juce::uint32 i = 0; i < numPlugins && in.ok; ++i)
            {
                juce::PluginDescription description;
                ScannerMessages::forEachDescriptionMember (description, DescriptionForm::description, [&in] (const char*, auto& member) {
                    using Member = std::decay_t<decltype (member)>;

                    if constexpr (std::is_same_v<Member, int>)
                    {
                        // Read at the width it was written, then assigned to the int.
                        juce::int32 value = 0;
                        const auto read = in.get (value);
                        member = value;
                        return read;
                    }
                    else
                    {
                        return in.get (member);
                    }
                });

                result.plugins.add (std::move (description));
            }

            in.get (checks);

            using Outcome = FileScanResult::Outcome;

            // The outcome stays a plain number until here, so one out of range never becomes an
            // Outcome. Only those numbered below cancelled pass.
            if (! in.ok || outcome > (juce::uint8) Outcome::cancelled || outcome == (juce::uint8) Outcome::cancelled)
                return damaged ("an entry is cut short or out of place");

            result.outcome = (Outcome) outcome;
            result.scannerEnd.signal = signal;
            result.scannerEnd.exitStatus = exitStatus;
            entry.scannedAt = juce::Time (scannedAt);

            if (juce::File::isAbsolutePath (logFile))
                result.scannerLogFile = juce::File (logFile);

            if (result.file.isEmpty())
                return damaged ("an entry has no file");

            if (const auto read = readChecks (checks, parser, result); read.failed())
                return damaged (read.getErrorMessage());

            // Comes after readChecks, as it looks at the plug-ins and the checks together.
            if (const auto checked = ScanCacheFormat::checkEntry (entry); ! checked.wasOk())
                return checked;

            // These two are not in the file: they say how this entry came to be, and are set only
            // once it has passed.
            result.fromCache = true;
            entry.checksFromCache = true;
            return {};
        }
    }

    juce::File getFileFor (const juce::File& cacheFile)
    {
        // Added after the whole name, extension included: "scans.json" gives "scans.json.index".
        return cacheFile.getSiblingFile (cacheFile.getFileName() + ".index");
    }

    namespace
    {
        // The two overloads let writeEntries serve both kinds of map.
        const ScanCache::Entry& entryIn (const ScanCache::Entry& entry) { return entry; }
        const ScanCache::Entry& entryIn (const std::shared_ptr<const ScanCache::Entry>& entry) { return *entry; }

        template <typename Map>
        std::string writeEntries (const Map& entries, const FileIdentity& ofJson)
        {
            Writer out;
            juce::uint32 inBlock = 0;

            // As ScanCacheFormat::write: what the JSON holds.
            for (const auto& [path, held] : entries)
            {
                const auto& entry = entryIn (held);

                if (! entry.pluginsFullyDescribed)
                    continue;

                writeEntry (out, entry);

                // Counts the entries written, not those passed over, so the number before a block
                // is the number in it.
                if (++inBlock == entriesPerBlock)
                {
                    out.endBlock (inBlock);
                    inBlock = 0;
                }
            }

            // The last block, if not full. With nothing to write there is no block at all, and the
            // payload is just a string count of 0.
            if (inBlock > 0)
                out.endBlock (inBlock);

            // Must follow the last endBlock, or that block's entries would be missing.
            const auto payload = out.getPayload();
            Header header;
            std::memcpy (header.tag, tag, sizeof (tag));
            header.version = formatVersion;
            header.byteOrder = byteOrderMark;
            header.device = ofJson.device;
            header.inode = ofJson.inode;
            header.size = ofJson.size;
            header.modificationTimeNs = ofJson.modificationTimeNs;
            header.changeTimeNs = ofJson.changeTimeNs;
            header.payloadSize = payload.size();

            // Covers the payload only; the header's members are each compared with an expected
            // value in readShares.
            const auto hash = hashOf (payload.data(), payload.size());
            std::string bytes (reinterpret_cast<const char*> (&header), sizeof (header));
            bytes += payload;
            bytes.append (reinterpret_cast<const char*> (&hash), sizeof (hash));
            return bytes;
        }

        /** The entries of one share of the blocks, each made where it is read. */
        struct Share
        {
            // Held by pointer so that readInto can hand an entry on without copying it.
            std::vector<std::shared_ptr<ScanCache::Entry>> entries;
            CacheFileCheck check;
        };

        /** The index's entries in the order written, which is the map's, share by share. */
        Found readShares (const std::string& bytes, const FileIdentity& json, std::vector<Share>& read, CacheFileCheck& check)
        {
            check = {};
            Header header;

            // The size comes first, so that neither the comparison nor the copy of the header
            // reads past the end.
            if (bytes.size() < sizeof (header) || std::memcmp (bytes.data(), tag, sizeof (tag)) != 0)
            {
                check = CacheFileCheck::fail (Trouble::notACache, "not a ZORVA plug-in scan cache index");
                return Found::damaged;
            }

            std::memcpy (&header, bytes.data(), sizeof (header));

            // Another version's index, or one made on another machine: simply made again.
            if (header.version != formatVersion || header.byteOrder != byteOrderMark)
                return Found::stale;

            juce::uint64 hash = 0;

            // The first test keeps the subtraction in the second from wrapping below zero. With a
            // 64-byte header and an 8-byte hash, an index of 100 bytes must give its payload as
            // 28.
            if (bytes.size() < sizeof (header) + sizeof (hash) || header.payloadSize != bytes.size() - sizeof (header) - sizeof (hash))
            {
                check = damaged ("cut short or run on: " + juce::String ((juce::int64) bytes.size()) + " bytes");
                return Found::damaged;
            }

            const auto* payload = bytes.data() + sizeof (header);
            std::memcpy (&hash, payload + header.payloadSize, sizeof (hash));

            if (hash != hashOf (payload, header.payloadSize))
            {
                check = damaged ("its bytes do not match their hash");
                return Found::damaged;
            }

            // Comes after the hash, so stale here means an index that is whole but belongs to
            // other JSON.
            if (! (FileIdentity { header.device, header.inode, header.size, header.modificationTimeNs, header.changeTimeNs } == json))
                return Found::stale;

            Reader in (payload, payload + header.payloadSize);
            StringTable table;
            std::vector<Block> blocks;
            // A failure shows in in.ok, which the loop and the test after it look at.
            in.readStringTable (table);

            while (in.ok && ! in.isAtEnd())
            {
                juce::uint64 size = 0;
                juce::uint32 numEntries = 0;

                // Only finds where the blocks lie; their entries are skipped, not decoded. After
                // the skip the position is the block's end, so its beginning is that less the
                // size.
                if (in.get (size) && in.get (numEntries) && in.skip (size))
                    blocks.push_back ({ in.getPosition() - size, in.getPosition(), numEntries });
            }

            if (! in.ok)
            {
                check = damaged ("its blocks are out of place");
                return Found::damaged;
            }

            // Each share of the blocks is read on a thread of its own; the first damage in the file's order is the one reported.
            const WorkShares shares ((int) blocks.size(), 1);
            // Sized before the threads start: each then writes to its own element, and the vector
            // does not move under them.
            read.resize ((size_t) shares.getNumShares());

            shares.run ([&] (int shareIndex, int begin, int end) {
                auto& share = read[(size_t) shareIndex];
                // One for each share, as a simdjson parser reuses its own buffers and cannot serve
                // two threads at once. It is kept from block to block.
                simdjson::dom::parser parser;
                // Has no bytes until setRange; one reader for the whole share means a string met
                // in several blocks is made once.
                Reader blockReader (nullptr, nullptr, &table);

                for (int b = begin; b < end && share.check.wasOk(); ++b)
                {
                    blockReader.setRange (blocks[(size_t) b].begin, blocks[(size_t) b].end);
                    // A share may hold several blocks; each one's entries go behind those already
                    // read.
                    const auto first = share.entries.size();
                    share.entries.resize (first + blocks[(size_t) b].numEntries);

                    for (auto i = first; i < share.entries.size() && share.check.wasOk(); ++i)
                        share.check = readEntry (blockReader, parser, *(share.entries[i] = std::make_shared<ScanCache::Entry>()));

                    // Bytes left over mean that the block's size and its number of entries
                    // disagree.
                    if (share.check.wasOk() && ! blockReader.isAtEnd())
                        share.check = damaged ("a block runs on after its last entry");
                }
            });

            for (const auto& share : read)
                if (! share.check.wasOk())
                {
                    check = share.check;
                    return Found::damaged;
                }

            return Found::entries;
        }

        template <typename Map, typename MakeValue>
        Found readInto (const std::string& bytes, const FileIdentity& json, Map& into, CacheFileCheck& check, MakeValue&& makeValue)
        {
            // Filled and checked whole before 'into' is touched, which is how a stale or damaged
            // index leaves the map as it was.
            std::vector<Share> read;

            if (const auto found = readShares (bytes, json, read, check); found != Found::entries)
                return found;

            // In the order written, which is the map's: each goes in at its end when the map starts empty.
            for (auto& share : read)
                for (auto& entry : share.entries)
                {
                    // Taken before makeValue, which may move the entry's contents or its pointer
                    // away.
                    auto path = entry->result.file.toStdString();
                    // The end is only a hint, which saves the search when paths come in rising
                    // order. A path already in the map has its entry replaced by the index's.
                    into.insert_or_assign (into.end(), std::move (path), makeValue (entry));
                }

            return Found::entries;
        }
    }

    std::string write (const Entries& entries, const FileIdentity& ofJson)       { return writeEntries (entries, ofJson); }
    std::string write (const SharedEntries& entries, const FileIdentity& ofJson) { return writeEntries (entries, ofJson); }

    Found read (const std::string& bytes, const FileIdentity& json, Entries& into, CacheFileCheck& check)
    {
        // Moves the contents out; the emptied entry goes with its share when readInto returns.
        return readInto (bytes, json, into, check, [] (auto& entry) { return std::move (*entry); });
    }

    Found read (const std::string& bytes, const FileIdentity& json, SharedEntries& into, CacheFileCheck& check)
    {
        // Hands over the pointer itself, so the entry stays where its thread made it, and is const
        // from here on.
        return readInto (bytes, json, into, check, [] (auto& entry) { return std::shared_ptr<const ScanCache::Entry> (std::move (entry)); });
    }
}
