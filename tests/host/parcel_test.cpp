// Parcel data items: the bytes of each kind, and reads of short or malformed parcels.

#include <binder/Binder.h>
#include <binder/Parcel.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "BufferCache.h"

using namespace android;

namespace {

// Copies the whole content from offset 0, wherever the read position stands, so the result
// outlives the parcel and can be compared in one EXPECT_EQ.
std::vector<uint8_t> bytesOf(const Parcel& p) { return {p.data(), p.data() + p.dataSize()}; }

// One row of the format table: write puts a single item into an empty parcel, and bytes is
// everything the parcel must then hold, length words and padding included.
struct ItemCase {
    const char* name;
    std::function<status_t(Parcel&)> write;
    std::vector<uint8_t> bytes;
};

// Words are little-endian and each item is padded to a multiple of four. String8 "abcd" takes a
// length word, four characters and a NUL, which makes 9 bytes padded to 12. String16 "hi" takes a
// length counted in units, then 4 bytes of text and a 2-byte NUL, padded to 8. A null array is the
// length -1 alone, while an empty vector is the length 0.
TEST(ParcelFormat, EachItemKindHasThePlatformBytes) {
    const std::vector<ItemCase> cases = {
            {"int32", [](Parcel& p) { return p.writeInt32(0x01020304); }, {4, 3, 2, 1}},
            {"int32 -1", [](Parcel& p) { return p.writeInt32(-1); }, {0xff, 0xff, 0xff, 0xff}},
            {"bool", [](Parcel& p) { return p.writeBool(true); }, {1, 0, 0, 0}},
            {"int64", [](Parcel& p) { return p.writeInt64(0x0102030405060708); },
             {8, 7, 6, 5, 4, 3, 2, 1}},
            {"String8 odd", [](Parcel& p) { return p.writeString8(String8("abc")); },
             {3, 0, 0, 0, 'a', 'b', 'c', 0}},
            {"String8 padded", [](Parcel& p) { return p.writeString8(String8("abcd")); },
             {4, 0, 0, 0, 'a', 'b', 'c', 'd', 0, 0, 0, 0}},
            {"String8 empty", [](Parcel& p) { return p.writeString8(String8("")); },
             {0, 0, 0, 0, 0, 0, 0, 0}},  // its NUL too, as Android 11 (API 30) writes it
            {"String16", [](Parcel& p) { return p.writeString16(String16("hi")); },
             {2, 0, 0, 0, 'h', 0, 'i', 0, 0, 0, 0, 0}},
            {"String16 empty", [](Parcel& p) { return p.writeString16(String16("")); },
             {0, 0, 0, 0, 0, 0, 0, 0}},
            {"raw", [](Parcel& p) { const uint8_t b[] = {1, 2, 3}; return p.write(b, 3); },
             {1, 2, 3, 0}},
            {"CString", [](Parcel& p) { return p.writeCString("hi"); }, {'h', 'i', 0, 0}},
            {"float", [](Parcel& p) { return p.writeFloat(1.5f); }, {0, 0, 0xc0, 0x3f}},
            {"double", [](Parcel& p) { return p.writeDouble(1.5); },
             {0, 0, 0, 0, 0, 0, 0xf8, 0x3f}},
            {"byte array", [](Parcel& p) { const uint8_t b[] = {1, 2, 3}; return p.writeByteArray(3, b); },
             {3, 0, 0, 0, 1, 2, 3, 0}},
            {"null byte array", [](Parcel& p) { return p.writeByteArray(0, nullptr); },
             {0xff, 0xff, 0xff, 0xff}},
            {"int32 array", [](Parcel& p) { const int32_t v[] = {7, -1}; return p.writeInt32Array(2, v); },
             {2, 0, 0, 0, 7, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}},
            {"empty byte vector", [](Parcel& p) { return p.writeByteVector({}); }, {0, 0, 0, 0}},
            {"int32 vector", [](Parcel& p) { return p.writeInt32Vector({5}); },
             {1, 0, 0, 0, 5, 0, 0, 0}},
            {"no exception", [](Parcel& p) { return p.writeNoException(); }, {0, 0, 0, 0}},
            {"interface token",
             [](Parcel& p) { return p.writeInterfaceToken(String16("ab")); },
             {0, 0, 0, 0x80, 0xff, 0xff, 0xff, 0xff, 'T', 'S', 'Y', 'S', 2, 0, 0, 0, 'a', 0, 'b', 0, 0, 0, 0, 0}},
    };
    for (const ItemCase& c : cases) {
        Parcel p;
        // A failed write ends the whole test here, since the bytes after it would say nothing.
        ASSERT_EQ(c.write(p), OK) << c.name;
        EXPECT_EQ(bytesOf(p), c.bytes) << c.name;
        // Plain items must leave the object table empty; binders and descriptors are what gets an
        // entry there.
        EXPECT_EQ(p.objectsCount(), 0u) << c.name;
    }
}

// One position serves both writing and reading, so the reads have to repeat the writes in the same
// order and with the same types.
TEST(ParcelFormat, ItemsReadBackInOrder) {
    Parcel p;
    ASSERT_EQ(p.writeInterfaceToken(String16("x.y")), OK);
    ASSERT_EQ(p.writeInt32(-7), OK);
    // The length counts bytes, not characters: this text is two characters but three bytes, and
    // with its NUL it fills one word exactly.
    ASSERT_EQ(p.writeString8(String8("h\xc3\xa9")), OK);
    ASSERT_EQ(p.writeBool(false), OK);
    ASSERT_EQ(p.writeString16(String16("z")), OK);
    // Writing leaves the position at the end of the data; without this step the first read would
    // already be past it.
    p.setDataPosition(0);
    // A successful check also consumes the token, so the int32 is what comes next.
    EXPECT_TRUE(p.enforceInterface(String16("x.y")));
    EXPECT_EQ(p.readInt32(), -7);
    EXPECT_STREQ(p.readString8().c_str(), "h\xc3\xa9");
    EXPECT_FALSE(p.readBool());
    EXPECT_EQ(p.readString16(), String16("z"));
    // Nothing left over shows that each read consumed exactly what its write had added, padding
    // included.
    EXPECT_EQ(p.dataAvail(), 0u);
    EXPECT_EQ(p.readInt32(), 0);  // past the end
}

TEST(ParcelFormat, WrongTokenIsRefused) {
    Parcel p;
    ASSERT_EQ(p.writeInterfaceToken(String16("a.b")), OK);
    p.setDataPosition(0);
    EXPECT_FALSE(p.enforceInterface(String16("a.c")));
    // The refused check has already read from the token, so the position goes back to the start
    // before the second try.
    p.setDataPosition(0);
    // The stored "a.b" is a prefix of "a.bc", so comparing only the stored units would accept it;
    // the lengths have to agree too.
    EXPECT_FALSE(p.enforceInterface(String16("a.bc")));
    // Android 11's rule on hand-made tokens: the system's header word, then the same units, as many.
    const std::u16string name = u"a.b";
    const struct {
        const char* label;
        std::optional<int32_t> header;  // none: Android 10's layout
        std::u16string descriptor;
        bool accepted;
    } cases[] = {
        {"the system's token", Parcel::kTokenHeader, name, true},
        {"Android 10's token", std::nullopt, name, false},
        {"a vendor's header", 0x564e4452, name, false},
        {"a NUL and more after the name", Parcel::kTokenHeader, std::u16string(u"a.b\0x", 5), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Parcel t;
        // These two words come ahead of the header in a token, as in the "interface token" row of
        // the format test.
        ASSERT_EQ(t.writeInt32(int32_t(0x80000000u)), OK);
        ASSERT_EQ(t.writeInt32(-1), OK);
        // Without the header, the descriptor's length word stands in its place, so the check finds
        // 3, the length of "a.b", where it wants the header.
        if (c.header) ASSERT_EQ(t.writeInt32(*c.header), OK);
        // The size is passed explicitly so that the descriptor with a NUL inside goes in with all
        // five units; cut at the NUL it would equal the expected name and be accepted.
        ASSERT_EQ(t.writeString16(c.descriptor.data(), c.descriptor.size()), OK);
        t.setDataPosition(0);
        EXPECT_EQ(t.enforceInterface(String16(name.data(), name.size())), c.accepted);
    }
}

// Short and malformed parcels read as zeros, empty strings and null binders, never past the end.
TEST(ParcelReads, ShortOrMalformedDataReadsAsDefaults) {
    // The check gets a const parcel: reads and setDataPosition move the position even so.
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::function<void(const Parcel&)> check;
    };
    // The lengths are chosen to break different checks. A String8 of 10 has only 4 bytes after its
    // length; 0x7fffffff overflows a signed 32-bit sum as soon as 1 is added for the NUL; a length
    // of 2 over "abcd" finds 'c' where the NUL belongs; a String16 of 9 units needs 20 bytes with
    // its NUL and has 2.
    const std::vector<Case> cases = {
            {"int32 from 2 bytes", {1, 2}, [](const Parcel& p) { EXPECT_EQ(p.readInt32(), 0); }},
            {"String8 longer than data", {10, 0, 0, 0, 'a', 'b', 0, 0},
             [](const Parcel& p) { EXPECT_EQ(p.readString8().length(), 0u); }},
            {"String8 negative length", {0xfe, 0xff, 0xff, 0xff, 'a', 0, 0, 0},
             [](const Parcel& p) { EXPECT_EQ(p.readString8().length(), 0u); }},
            {"String8 huge length", {0xff, 0xff, 0xff, 0x7f},
             [](const Parcel& p) { EXPECT_EQ(p.readString8().length(), 0u); }},
            {"String8 without its NUL", {2, 0, 0, 0, 'a', 'b', 'c', 'd'},
             [](const Parcel& p) { EXPECT_EQ(p.readString8().length(), 0u); }},
            {"String16 past the end", {9, 0, 0, 0, 'a', 0},
             [](const Parcel& p) { EXPECT_EQ(p.readString16().size(), 0u); }},
            {"binder from plain bytes", std::vector<uint8_t>(24, 0),
             [](const Parcel& p) { EXPECT_EQ(p.readStrongBinder(), nullptr); }},
            {"binder from short data", {1, 2, 3, 4},
             [](const Parcel& p) { EXPECT_EQ(p.readStrongBinder(), nullptr); }},
            {"CString without NUL", {'a', 'b', 'c', 'd'},
             [](const Parcel& p) { EXPECT_EQ(p.readCString(), nullptr); }},
            {"token from nothing", {},
             [](const Parcel& p) { EXPECT_FALSE(p.enforceInterface(String16("a"))); }},
            {"nothing read from nothing", {},
             [](const Parcel& p) { char c; EXPECT_EQ(p.read(&c, 0), OK); }},
            {"null vectors", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
             [](const Parcel& p) {
                 // Both length words are -1, the mark of a null array. A plain vector cannot
                 // express null, so the read reports it instead of passing it off as an empty
                 // vector.
                 std::vector<uint8_t> bytes{9};
                 std::vector<int32_t> ints;
                 EXPECT_EQ(p.readByteVector(&bytes), UNEXPECTED_NULL);
                 EXPECT_EQ(p.readInt32Vector(&ints), UNEXPECTED_NULL);
             }},
            {"vector longer than the data", {0xff, 0xff, 0xff, 0x7f, 1, 2, 3, 4},
             [](const Parcel& p) {
                 std::vector<int32_t> ints;
                 // 0x7fffffff elements of four bytes would need almost 8 GiB, and only 4 bytes
                 // follow. The length has to be compared with the remaining data before the vector
                 // is sized, and the one element that is there must not be left in ints.
                 EXPECT_EQ(p.readInt32Vector(&ints), BAD_VALUE);
                 EXPECT_TRUE(ints.empty());
             }},
            {"vectors read back", {3, 0, 0, 0, 1, 2, 3, 0, 1, 0, 0, 0, 0xfe, 0xff, 0xff, 0xff},
             [](const Parcel& p) {
                 std::vector<uint8_t> bytes;
                 std::vector<int32_t> ints;
                 // The three bytes are followed by one byte of padding, so the second vector's
                 // length is at offset 8 and its only element, 0xfffffffe, is -2.
                 EXPECT_EQ(p.readByteVector(&bytes), OK);
                 EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 2, 3}));
                 EXPECT_EQ(p.readInt32Vector(&ints), OK);
                 EXPECT_EQ(ints, (std::vector<int32_t>{-2}));
             }},
            {"float and double from short data", {0, 0, 0xc0, 0x3f, 1, 2},
             [](const Parcel& p) {
                 // The first four bytes are 0x3fc00000, which is 1.5f. Two bytes remain, too few
                 // for a double, so that read gives 0.0.
                 EXPECT_EQ(p.readFloat(), 1.5f);
                 EXPECT_EQ(p.readDouble(), 0.0);
             }},
            // Reply headers: none thrown; a newer peer's header skipped whole; an exception
            // with its message and an empty remote stack trace, consumed to what follows.
            {"no exception", {0, 0, 0, 0, 9, 0, 0, 0},
             [](const Parcel& p) {
                 EXPECT_EQ(p.readExceptionCode(), 0);
                 // The 9 is a marker, here and in the next two cases: reading it shows that the
                 // header was consumed to its end and no further.
                 EXPECT_EQ(p.readInt32(), 9);
             }},
            {"reply header", {0x80, 0xff, 0xff, 0xff, 8, 0, 0, 0, 1, 0, 0, 0, 9, 0, 0, 0},
             [](const Parcel& p) {
                 // The size word 8 counts itself. The skip therefore starts at offset 4 and ends
                 // at offset 12, where the marker is.
                 EXPECT_EQ(p.readExceptionCode(), 0);
                 EXPECT_EQ(p.readInt32(), 9);
             }},
            {"exception", {0xfd, 0xff, 0xff, 0xff, 1, 0, 0, 0, 'x', 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0},
             [](const Parcel& p) {
                 // The code is 0xfffffffd, or -3. The message takes offsets 4 to 11, with one
                 // unit, its NUL and no padding, and the stack trace size of 0 takes 12 to 15, so
                 // the marker is at 16.
                 EXPECT_EQ(p.readExceptionCode(), -3);
                 EXPECT_EQ(p.readInt32(), 9);
             }},
            {"String16 at an odd position", {0, 1, 0, 0, 0, 'a', 0, 0, 0, 0, 0, 0},
             [](const Parcel& p) {
                 // From here the length occupies offsets 1 to 4 and the units start at offset 5,
                 // an odd offset, so the reader has to cope with 16-bit units that are not
                 // aligned.
                 p.setDataPosition(1);
                 EXPECT_EQ(p.readString16(), String16("a"));
             }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Parcel p;
        // The bytes go in as they are, past the write methods, which could not produce most of
        // these malformed items.
        ASSERT_EQ(p.setData(c.bytes.data(), c.bytes.size()), OK);
        c.check(p);
        // This holds after refused reads too: a position beyond the data would make the next read
        // start outside it.
        EXPECT_LE(p.dataPosition(), p.dataSize());
    }
}

TEST(ParcelObjects, BinderRecordsAreTrackedByOffset) {
    sp<BBinder> a = new BBinder();
    Parcel p;
    // A plain word comes first so that the records start at offset 4 and not at 0, which keeps an
    // offset apart from an index in the object table.
    ASSERT_EQ(p.writeInt32(1), OK);
    ASSERT_EQ(p.writeStrongBinder(a), OK);
    ASSERT_EQ(p.writeStrongBinder(nullptr), OK);
    // Each record is followed by its stability word, as Android 11 (API 30) writes it: the system's level
    // for an object, none for null.
    constexpr size_t kItem = Parcel::kBinderRecordSize + 4;
    EXPECT_EQ(p.dataSize(), 4 + 2 * kItem);
    // The null binder has a record and a table entry as well, not just zero bytes.
    EXPECT_EQ(p.objectsCount(), 2u);
    p.setDataPosition(4 + Parcel::kBinderRecordSize);
    EXPECT_EQ(p.readInt32(), Parcel::kStabilitySystem);
    p.setDataPosition(4 + kItem + Parcel::kBinderRecordSize);
    EXPECT_EQ(p.readInt32(), Parcel::kStabilityUndeclared);
    p.setDataPosition(0);
    EXPECT_EQ(p.readInt32(), 1);
    // Within one process the record leads back to the very object that was written, so the
    // pointers are equal.
    EXPECT_EQ(p.readStrongBinder(), a);
    EXPECT_EQ(p.readStrongBinder(), nullptr);

    // A word that is not a declared level, or a level on a null binder, is refused as Android 11
    // refuses it.
    for (const auto& [at, word] : {std::pair<size_t, int32_t>{4, 5}, {4 + kItem, Parcel::kStabilitySystem}}) {
        // Each round spoils a fresh copy, so p keeps both of its records for the checks further
        // down.
        Parcel q;
        ASSERT_EQ(q.appendFrom(&p, 0, p.dataSize()), OK);
        q.setDataPosition(at + Parcel::kBinderRecordSize);
        // The position is inside existing data, just behind the record, so this replaces the
        // stability word in place and leaves the record and the size as they were.
        ASSERT_EQ(q.writeInt32(word), OK);
        q.setDataPosition(at);
        sp<IBinder> got;
        // The nullable read is used because it returns a status; readStrongBinder would give null
        // both for a refusal and for a real null binder.
        EXPECT_EQ(q.readNullableStrongBinder(&got), BAD_TYPE) << "at " << at;
    }

    // Reading at an offset that is not a record gives null, not a forged binder.
    p.setDataPosition(0);
    // Offset 0 holds the int32. The recorded offsets decide what counts as a binder, not what the
    // bytes look like.
    EXPECT_EQ(p.readStrongBinder(), nullptr);

    // Writing over a record drops it.
    p.setDataPosition(4);
    // The eight bytes begin where the first record does, and that is enough to drop its entry; the
    // second record keeps its own.
    ASSERT_EQ(p.writeInt64(0), OK);
    EXPECT_EQ(p.objectsCount(), 1u);
}

// Writing over a descriptor's record closes that descriptor and no other: the parcel's other
// descriptors stay open and stay readable where their records are.
TEST(ParcelObjects, OverwritingADescriptorRecordClosesThatDescriptorOnly) {
    // F_GETFD changes nothing and fails on a number that is not open. The answer holds only while
    // nothing else opens a file, since a closed number can be given out again.
    auto isOpen = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
    // Eight bytes, as many as an int64, so both ways of overwriting cover the same range.
    const std::vector<uint8_t> plain(8, 0);
    Parcel source;
    ASSERT_EQ(source.write(plain.data(), plain.size()), OK);
    struct Case {
        const char* name;
        std::function<status_t(Parcel&)> overwrite;
    };
    const std::vector<Case> ways = {
            {"int64", [](Parcel& p) { return p.writeInt64(0); }},
            {"appendFrom", [&](Parcel& p) { return p.appendFrom(&source, 0, plain.size()); }},
    };
    for (const Case& way : ways) {
        // The first, the middle and the last record each take a turn, because removing an entry
        // affects the rest of the table differently in each position.
        for (size_t covered = 0; covered < 3; ++covered) {
            SCOPED_TRACE(std::string(way.name) + ", record " + std::to_string(covered));
            int fds[3];
            Parcel p;
            for (int& fd : fds) {
                fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                ASSERT_GE(fd, 0);
                // Passing true hands the descriptor to the parcel, which closes it; that is why
                // the test does not close the descriptors itself on the expected path.
                ASSERT_EQ(p.writeFileDescriptor(fd, true), OK);
            }
            // Descriptor records lie back to back without a stability word, unlike binders, so
            // record i starts at i times the record size.
            p.setDataPosition(covered * Parcel::kBinderRecordSize);
            ASSERT_EQ(way.overwrite(p), OK);
            EXPECT_EQ(p.objectsCount(), 2u);
            for (size_t i = 0; i < 3; ++i) {
                EXPECT_EQ(isOpen(fds[i]), i != covered) << "descriptor " << i;
                if (i == covered) continue;
                p.setDataPosition(i * Parcel::kBinderRecordSize);
                // The read returns the parcel's own descriptor and not a duplicate, so the numbers
                // can be compared.
                EXPECT_EQ(p.readFileDescriptor(), fds[i]) << "descriptor " << i;
            }
            // The expected path ends here: the number is no longer open, and closing it again
            // would fail.
            if (!isOpen(fds[covered])) continue;
            ::close(fds[covered]);  // what the faulty parcel leaked
        }
    }
}

// A large parcel's buffer stays with its thread when the parcel goes, and the thread's next
// large parcel (or received payload) takes it instead of allocating.
TEST(ParcelBuffers, LargeBuffersAreKeptPerThreadAndReused) {
    using namespace android::hostbinder;
    const std::vector<uint8_t> block(200 * 1024, 0x5a);
    auto bigParcelData = [&] {
        Parcel p;
        // EXPECT and not ASSERT, because ASSERT_EQ returns without a value and this lambda has to
        // return a pointer.
        EXPECT_EQ(p.writeInt32(1), OK);
        EXPECT_EQ(p.write(block.data(), block.size()), OK);
        // The parcel is destroyed on return, so the result is only an address to compare, not
        // memory to read.
        return p.data();
    };
    // A new thread starts without a spare, so large parcels used by the main thread cannot
    // influence the counts.
    std::thread([&] {
        EXPECT_EQ(spareBufferCapacity(), 0u);
        const uint8_t* first = bigParcelData();
        EXPECT_GE(spareBufferCapacity(), block.size());
        {
            Parcel q;
            ASSERT_EQ(q.write(block.data(), block.size()), OK);
            EXPECT_EQ(q.data(), first) << "the spare was not taken";
            // Taking the spare empties the slot; the buffer belongs to q until q goes and gives it
            // back.
            EXPECT_EQ(spareBufferCapacity(), 0u);
            // The earlier parcel had an int32 ahead of the same block, so leftover content would
            // show here as a shift or as four extra bytes.
            EXPECT_EQ(std::vector<uint8_t>(q.data(), q.data() + q.dataSize()), block);
        }
        EXPECT_GE(spareBufferCapacity(), block.size());
        const size_t kept = spareBufferCapacity();

        // Small buffers and buffers over the cap are not kept; a kept spare is not replaced
        // by a smaller one.
        for (size_t size : {size_t(1024), kMinSpareCapacity / 2, kMaxSpareCapacity + 4096}) {
            SCOPED_TRACE(size);
            std::vector<uint8_t> buffer(size);
            keepSpareBuffer(std::move(buffer));
            // The buffer is consumed even when it is refused, so the caller never keeps the
            // memory.
            EXPECT_TRUE(buffer.empty());
            EXPECT_EQ(spareBufferCapacity(), kept);
        }
        // The smallest size that qualifies: it is refused only because the spare already held is
        // larger.
        std::vector<uint8_t> smaller(kMinSpareCapacity);
        keepSpareBuffer(std::move(smaller));
        EXPECT_EQ(spareBufferCapacity(), kept);
        // Too small a spare is not handed out, nor is the spare to a small buffer.
        for (size_t size : {kept + 1, size_t(64)}) {
            SCOPED_TRACE(size);
            // One byte more than the spare holds, then far too few bytes to be worth it. A
            // capacity of 0 means that the caller has to allocate.
            EXPECT_EQ(takeSpareBuffer(size).capacity(), 0u);
            EXPECT_EQ(spareBufferCapacity(), kept);
        }
        {
            Parcel small;
            ASSERT_EQ(small.writeInt32(7), OK);
            // Checked while the small parcel is still alive, when a spare it had taken would be
            // missing from the slot.
            EXPECT_EQ(spareBufferCapacity(), kept);
        }
        // The thread ends holding its spare: the sanitizer builds' leak check sees it freed.
    }).join();
    // Another thread's spare is not this thread's.
    EXPECT_EQ(spareBufferCapacity(), 0u);
}

}  // namespace
