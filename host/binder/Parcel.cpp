// Host binder: parcel data items in the platform's published format.

#include <binder/Parcel.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <binder/IPCThreadState.h>

#include "BufferCache.h"
#include "Wire.h"

namespace android {

namespace {

// Keeps a parcel as one byte buffer with a single cursor, shared by reads and writes, and a list
// of objects (binders, weak binders, descriptors) sorted by the offset of their record in the
// buffer. Most writes pass through writeSlot, which pads to four bytes, grows the buffer and drops
// objects it overwrites; appendFrom does the same work for raw ranges, without padding. Reads pass
// through readSlot, and objects are then looked up by offset, not by the record's bytes. A parcel
// just written must be rewound with setDataPosition before it is read.
constexpr size_t pad4(size_t n) { return (n + 3) & ~size_t(3); }

constexpr int32_t kStrictModePenaltyGather = int32_t(0x80000000u);

}  // namespace

Parcel::Parcel() = default;
// Owned descriptors are closed first; the block itself is then offered to the spare-buffer cache
// that growData and setData draw from.
Parcel::~Parcel() {
    for (Object& o : mObjects) releaseObject(o);
    hostbinder::keepSpareBuffer(std::move(mData));
}

// Closes only a descriptor that the parcel owns; a borrowed one stays open for its owner. Both
// fields are reset, so a second call on the same object closes nothing. Binder references are not
// touched here: they go when the Object itself is erased.
void Parcel::releaseObject(Object& obj) {
    if (obj.kind == Object::Kind::kFd && obj.ownsFd && obj.fd >= 0) ::close(obj.fd);
    obj.fd = -1;
    obj.ownsFd = false;
}

void Parcel::dropObjectsIn(size_t from, size_t to) {
    // stable_partition, not remove_if: the covered objects must stay whole at the tail to be
    // released, and the kept ones stay sorted by offset.
    auto covered = std::stable_partition(mObjects.begin(), mObjects.end(), [&](const Object& o) {
        // Both ranges are half-open, so a record that only touches the written range stays, and
        // one overlapped by a single byte goes. With a record at 8, a write over [4, 8) keeps it
        // and a write over [4, 12) drops it.
        return o.offset + kBinderRecordSize <= from || o.offset >= to;
    });
    for (auto it = covered; it != mObjects.end(); ++it) releaseObject(*it);
    mObjects.erase(covered, mObjects.end());
}

// The stored error changes only through setError and freeData. A failed read or write in this file
// reports by its return value alone, so callers must check that.
status_t Parcel::errorCheck() const { return mError; }
void Parcel::setError(status_t err) { mError = err; }

bool Parcel::hasFileDescriptors() const {
    return std::any_of(mObjects.begin(), mObjects.end(),
                       [](const Object& o) { return o.kind == Object::Kind::kFd; });
}

const uint8_t* Parcel::data() const { return mData.data(); }
size_t Parcel::dataSize() const { return mDataSize; }
size_t Parcel::dataAvail() const { return mDataPos < mDataSize ? mDataSize - mDataPos : 0; }
size_t Parcel::dataPosition() const { return mDataPos; }
// The vector's size is the room already made, while mDataSize marks where the content ends. After
// one int32 in a fresh parcel they are 256 and 4.
size_t Parcel::dataCapacity() const { return mData.size(); }
size_t Parcel::objectsCount() const { return mObjects.size(); }

// Clamped to the content's end, so the cursor cannot be set into the unused room behind it.
void Parcel::setDataPosition(size_t pos) const { mDataPos = std::min(pos, mDataSize); }

status_t Parcel::setData(const uint8_t* buffer, size_t len) {
    // Checked before freeData, so a refused length leaves the old contents in place.
    if (len > hostbinder::kMaxParcelCapacity) return BAD_VALUE;
    // Gives the old block away before the copy, so `buffer` must not point into this parcel. The
    // objects go too: the new bytes are plain data, and a record among them has no object behind
    // it.
    freeData();
    mData = hostbinder::takeSpareBuffer(len);
    mData.assign(buffer, buffer + len);
    mDataSize = len;
    return OK;
}

void Parcel::freeData() {
    hostbinder::keepSpareBuffer(std::move(mData));
    mDataSize = 0;
    mDataPos = 0;
    for (Object& o : mObjects) releaseObject(o);
    mObjects.clear();
    // The error goes with the contents, so the parcel can be filled again as if new.
    mError = OK;
}

// `len` counts from the cursor, not from the content's end, so overwriting earlier data often
// needs no growth. The limit is tested by subtraction, which cannot wrap as mDataPos + len could.
// A growth may move the block, which ends every pointer handed out before.
status_t Parcel::growData(size_t len) {
    if (len > hostbinder::kMaxParcelCapacity || mDataPos > hostbinder::kMaxParcelCapacity - len) {
        return NO_MEMORY;
    }
    const size_t need = mDataPos + len;
    if (need <= mData.size()) return OK;
    // A request is a token and a few items: starting at kMinCapacity, it is built in one
    // block rather than in a series of doublings from four bytes.
    constexpr size_t kMinCapacity = 256;
    // An int32 in an empty parcel gives 256 bytes; one more at cursor 256 needs 260 and gets 512;
    // 1000 bytes at cursor 256 need 1256, more than the doubled size, and get just that.
    const size_t grown = std::max({need, mData.size() * 2, kMinCapacity});
    // Compared with the vector's capacity, not its size: where the block already has the room, the
    // resize below moves nothing and no spare is needed.
    if (grown > mData.capacity()) {
        // A large parcel takes its thread's spare buffer, if it has room, over a new block.
        std::vector<uint8_t> spare = hostbinder::takeSpareBuffer(grown);
        if (spare.capacity() >= grown) {
            // The copy must come before the old block is handed to the cache.
            spare.assign(mData.begin(), mData.end());
            hostbinder::keepSpareBuffer(std::move(mData));
            mData = std::move(spare);
        }
    }
    mData.resize(grown);
    return OK;
}

// Five bytes at cursor 8 take 8: the last three are zeroed and the cursor moves to 16. A null
// return leaves cursor, content and objects as they were. The slot is good only until the buffer
// next grows or is freed.
uint8_t* Parcel::writeSlot(size_t len) {
    const size_t padded = pad4(len);
    // Rounding up a length close to the largest size_t wraps to a small number; the first test
    // catches that.
    if (padded < len || growData(padded) != OK) return nullptr;
    uint8_t* slot = mData.data() + mDataPos;
    // Zero the padding so that a request's bytes are the same on every run.
    if (padded > len) std::memset(slot + len, 0, padded - len);
    // Writing over an object's record drops the object.
    dropObjectsIn(mDataPos, mDataPos + padded);
    mDataPos += padded;
    // A write in the middle of the content does not shorten it.
    mDataSize = std::max(mDataSize, mDataPos);
    return slot;
}

// The padding must be there as well: with 6 bytes left, a read of 5 needs 8 and fails. A failure
// leaves the cursor where it was, and the tests run in an order that keeps the subtraction from
// going below zero.
const uint8_t* Parcel::readSlot(size_t len) const {
    const size_t padded = pad4(len);
    if (padded < len || mDataPos > mDataSize || padded > mDataSize - mDataPos) return nullptr;
    const uint8_t* slot = mData.data() + mDataPos;
    mDataPos += padded;
    return slot;
}

// --- writes -----------------------------------------------------------------------------

status_t Parcel::write(const void* data, size_t len) {
    // Must return before writeInplace: in a parcel with no storage yet, an empty slot's pointer
    // may be null, which would be taken for NO_MEMORY.
    if (len == 0) return OK;
    void* slot = writeInplace(len);
    if (slot == nullptr) return NO_MEMORY;
    std::memcpy(slot, data, len);
    return OK;
}

// The caller fills the `len` bytes itself, before any other write can move the buffer.
void* Parcel::writeInplace(size_t len) { return writeSlot(len); }

status_t Parcel::writeInt32(int32_t val) { return write(&val, sizeof(val)); }
status_t Parcel::writeUint32(uint32_t val) { return write(&val, sizeof(val)); }
status_t Parcel::writeInt64(int64_t val) { return write(&val, sizeof(val)); }
status_t Parcel::writeUint64(uint64_t val) { return write(&val, sizeof(val)); }
status_t Parcel::writeBool(bool val) { return writeInt32(val ? 1 : 0); }
status_t Parcel::writeFloat(float val) { return write(&val, sizeof(val)); }
status_t Parcel::writeDouble(double val) { return write(&val, sizeof(val)); }

status_t Parcel::writeByteArray(size_t len, const uint8_t* val) {
    // Length -1 stands for a null array and 0 for an empty one; readVectorLength tells them apart.
    // Five bytes take 12 in all: 4 for the length and 8 for the padded data.
    if (val == nullptr) return writeInt32(-1);
    if (len > size_t(std::numeric_limits<int32_t>::max())) return BAD_VALUE;
    status_t err = writeInt32(int32_t(len));
    return err == OK ? write(val, len) : err;
}

status_t Parcel::writeInt32Array(size_t len, const int32_t* val) {
    if (val == nullptr) return writeInt32(-1);
    // Bounds the count so that the size in bytes also fits an int32.
    if (len > size_t(std::numeric_limits<int32_t>::max()) / sizeof(int32_t)) return BAD_VALUE;
    status_t err = writeInt32(int32_t(len));
    return err == OK ? write(val, len * sizeof(int32_t)) : err;
}

// An empty vector may have no storage at all; it is still not a null one.
status_t Parcel::writeByteVector(const std::vector<uint8_t>& val) {
    static const uint8_t kNone = 0;
    return writeByteArray(val.size(), val.empty() ? &kNone : val.data());
}

status_t Parcel::writeInt32Vector(const std::vector<int32_t>& val) {
    static const int32_t kNone = 0;
    return writeInt32Array(val.size(), val.empty() ? &kNone : val.data());
}

status_t Parcel::writeNoException() { return writeInt32(0); }

// No length goes first: readCString finds the end by the NUL, so that is written too. "abc" takes
// 4 bytes, "abcd" takes 8. `str` must not be null.
status_t Parcel::writeCString(const char* str) { return write(str, std::strlen(str) + 1); }

// As Android 11 writes it: the length, the bytes and a NUL, padded, an empty string too.
status_t Parcel::writeString8(const String8& str) {
    const size_t len = str.length();
    if (len >= size_t(std::numeric_limits<int32_t>::max())) return BAD_VALUE;
    status_t err = writeInt32(int32_t(len));
    if (err != OK) return err;
    uint8_t* slot = writeSlot(len + 1);
    if (slot == nullptr) return NO_MEMORY;
    std::memcpy(slot, str.c_str(), len);
    slot[len] = 0;
    return OK;
}

status_t Parcel::writeString16(const String16& str) { return writeString16(str.string(), str.size()); }

status_t Parcel::writeString16(const char16_t* str, size_t len) {
    if (str == nullptr) return writeInt32(-1);
    // Keeps (len + 1) * 2, the size with the terminator, within an int32.
    if (len > size_t(std::numeric_limits<int32_t>::max()) / 2 - 1) return BAD_VALUE;
    status_t err = writeInt32(int32_t(len));
    if (err != OK) return err;
    // "ab" gives 6 bytes, padded to 8, so 12 with the length.
    const size_t bytes = (len + 1) * sizeof(char16_t);
    uint8_t* slot = writeSlot(bytes);
    if (slot == nullptr) return NO_MEMORY;
    std::memcpy(slot, str, len * sizeof(char16_t));
    std::memset(slot + len * sizeof(char16_t), 0, sizeof(char16_t));
    return OK;
}

// The token as Android 11 writes it on the system side: strict-mode policy, work source, the
// header word 'SYST', descriptor.
status_t Parcel::writeInterfaceToken(const String16& interface) {
    status_t err = writeInt32(kStrictModePenaltyGather);
    if (err == OK) err = writeInt32(-1);  // work source: unset
    if (err == OK) err = writeInt32(kTokenHeader);
    if (err == OK) err = writeString16(interface);
    return err;
}

// Takes over `obj`, with its descriptor if owned, whether or not the write succeeds. The offset is
// noted before writeSlot moves the cursor, and writeSlot drops any object under the new record, so
// no two objects share an offset.
status_t Parcel::writeObject(Object obj, uint32_t recordKind) {
    obj.offset = mDataPos;
    uint8_t* slot = writeSlot(kBinderRecordSize);
    if (slot == nullptr) {
        // Without this an owned descriptor would leak, as the caller has already given it up.
        releaseObject(obj);
        return NO_MEMORY;
    }
    // The record names the object; the transport fills in where it lives when it sends it.
    const hostbinder::BinderRecord rec{recordKind, 0, 0, 0};
    std::memcpy(slot, &rec, sizeof(rec));
    // The place is usually the end, but not when the cursor was set back. objectAt's binary search
    // depends on this order.
    auto it = std::lower_bound(mObjects.begin(), mObjects.end(), obj.offset,
                               [](const Object& o, size_t off) { return o.offset < off; });
    mObjects.insert(it, std::move(obj));
    return OK;
}

// The record, then its stability word as Android 11 writes it: none for a null binder, the
// system's level for every other (ours are all of one compilation unit, the system's).
status_t Parcel::writeStrongBinder(const sp<IBinder>& val) {
    Object obj{};
    obj.binder = val;
    status_t err = writeObject(std::move(obj), val != nullptr ? hostbinder::BinderRecord::kObject
                                                              : hostbinder::BinderRecord::kNull);
    if (err == OK) err = writeInt32(val != nullptr ? kStabilitySystem : kStabilityUndeclared);
    return err;
}

status_t Parcel::writeFileDescriptor(int fd, bool takeOwnership) {
    // A negative descriptor is refused before ownership passes. From here on, one given with
    // takeOwnership is closed by the parcel even if the write fails; one given without it must
    // stay open for as long as the parcel uses it.
    if (fd < 0) return BAD_VALUE;
    Object obj{};
    obj.kind = Object::Kind::kFd;
    obj.fd = fd;
    obj.ownsFd = takeOwnership;
    return writeObject(std::move(obj), hostbinder::BinderRecord::kFd);
}

status_t Parcel::dupFileDescriptor(int oldFd, int* newFd) {
    *newFd = ::fcntl(oldFd, F_DUPFD_CLOEXEC, 0);
    return *newFd < 0 ? status_t(-errno) : status_t(OK);
}

status_t Parcel::writeDupFileDescriptor(int fd) {
    int dup = -1;
    status_t err = dupFileDescriptor(fd, &dup);
    if (err != OK) return err;
    // The caller keeps `fd`; the parcel owns the duplicate, and writeObject closes it on failure.
    return writeFileDescriptor(dup, true);
}

// Copies the source's bytes [start, start + len) to the cursor as they are: unlike writeSlot it
// adds no padding, so the cursor moves by exactly `len`.
status_t Parcel::appendFrom(const Parcel* parcel, size_t start, size_t len) {
    if (parcel == nullptr || start > parcel->mDataSize || len > parcel->mDataSize - start) {
        return BAD_VALUE;
    }
    if (len == 0) return OK;
    const size_t at = mDataPos;
    // Objects keep their records 4-aligned.
    for (const Object& o : parcel->mObjects) {
        // A record moves from offset to at + offset - start. With start 4 and a record at 8,
        // cursor 12 puts it at 16, which passes; cursor 10 puts it at 14, which is refused. The
        // check runs before anything in this parcel changes.
        if (o.offset >= start && o.offset + kBinderRecordSize <= start + len &&
            (at + o.offset - start) % 4 != 0) {
            return BAD_VALUE;
        }
    }
    if (growData(len) != OK) return NO_MEMORY;
    // Taken only after growData, which may have moved the block.
    uint8_t* dst = mData.data() + at;
    std::memcpy(dst, parcel->mData.data() + start, len);
    // What the bytes overwrite is dropped; the source's whole records come along.
    dropObjectsIn(at, at + len);
    mDataPos = at + len;
    mDataSize = std::max(mDataSize, mDataPos);
    for (const Object& o : parcel->mObjects) {
        // A record that the range cuts through comes along as plain bytes, with no object behind
        // it.
        if (o.offset < start || o.offset + kBinderRecordSize > start + len) continue;
        Object copy = o;
        copy.offset = at + o.offset - start;
        if (o.kind == Object::Kind::kFd) {
            // Each parcel needs a descriptor of its own, or the one destroyed first could close
            // the other's.
            status_t err = dupFileDescriptor(o.fd, &copy.fd);
            if (err != OK) return err;
            copy.ownsFd = true;
        }
        auto it = std::lower_bound(mObjects.begin(), mObjects.end(), copy.offset,
                                   [](const Object& x, size_t off) { return x.offset < off; });
        mObjects.insert(it, std::move(copy));
    }
    return OK;
}

// --- reads ------------------------------------------------------------------------------

status_t Parcel::read(void* outData, size_t len) const {
    // Reads nothing and leaves `outData` alone, so a null pointer will do for an empty item.
    if (len == 0) return mDataPos <= mDataSize ? status_t(OK) : status_t(NOT_ENOUGH_DATA);
    const uint8_t* slot = readSlot(len);
    if (slot == nullptr) return NOT_ENOUGH_DATA;
    std::memcpy(outData, slot, len);
    return OK;
}

// The pointer is into this parcel's buffer and lasts only until that is grown, replaced or freed.
const void* Parcel::readInplace(size_t len) const { return readSlot(len); }

// Behind the getters that return a plain value: a failed read gives zero, just as a stored zero
// does. Callers that must tell them apart use the overloads that return a status.
template <typename T>
static T readValue(const Parcel& p) {
    T v{};
    if (p.read(&v, sizeof(v)) != OK) return T{};
    return v;
}

int32_t Parcel::readInt32() const { return readValue<int32_t>(*this); }
status_t Parcel::readInt32(int32_t* pArg) const { return read(pArg, sizeof(*pArg)); }
uint32_t Parcel::readUint32() const { return readValue<uint32_t>(*this); }
status_t Parcel::readUint32(uint32_t* pArg) const { return read(pArg, sizeof(*pArg)); }
int64_t Parcel::readInt64() const { return readValue<int64_t>(*this); }
status_t Parcel::readInt64(int64_t* pArg) const { return read(pArg, sizeof(*pArg)); }
uint64_t Parcel::readUint64() const { return readValue<uint64_t>(*this); }
bool Parcel::readBool() const { return readInt32() != 0; }

status_t Parcel::readBool(bool* pArg) const {
    int32_t v = 0;
    status_t err = readInt32(&v);
    *pArg = v != 0;
    return err;
}

float Parcel::readFloat() const { return readValue<float>(*this); }
status_t Parcel::readFloat(float* pArg) const { return read(pArg, sizeof(*pArg)); }
double Parcel::readDouble() const { return readValue<double>(*this); }
status_t Parcel::readDouble(double* pArg) const { return read(pArg, sizeof(*pArg)); }

// The element count of a vector, checked against the bytes that are there to hold it.
static status_t readVectorLength(const Parcel& p, size_t elementSize, size_t* count) {
    int32_t len = 0;
    status_t err = p.readInt32(&len);
    if (err != OK) return err;
    // This is the -1 written for a null array; the caller's vector is left unchanged.
    if (len < 0) return UNEXPECTED_NULL;
    // Keeps a length from the sender from making the caller allocate more than the parcel could
    // fill. The division avoids overflow: 10 int32 values with 36 bytes left compare 10 with 36 /
    // 4 = 9 and fail.
    if (size_t(len) > p.dataAvail() / elementSize) return BAD_VALUE;
    *count = size_t(len);
    return OK;
}

status_t Parcel::readByteVector(std::vector<uint8_t>* val) const {
    size_t count = 0;
    status_t err = readVectorLength(*this, 1, &count);
    if (err != OK) return err;
    val->resize(count);
    return count == 0 ? status_t(OK) : read(val->data(), count);
}

status_t Parcel::readInt32Vector(std::vector<int32_t>* val) const {
    size_t count = 0;
    status_t err = readVectorLength(*this, sizeof(int32_t), &count);
    if (err != OK) return err;
    val->resize(count);
    return count == 0 ? status_t(OK) : read(val->data(), count * sizeof(int32_t));
}

int32_t Parcel::readExceptionCode() const {
    constexpr int32_t kHasReplyHeader = -128;  // a header that a newer peer put first
    constexpr int32_t kServiceSpecific = -8;
    const int32_t code = readInt32();
    if (code == kHasReplyHeader) {
        const size_t start = dataPosition();
        const int32_t size = readInt32();
        // The size counts from its own word: at start 4 with size 12, reading goes on at 16. A
        // size that is negative or passes the end leaves the cursor just after the word.
        if (size >= 0 && start + size_t(size) <= dataSize()) setDataPosition(start + size_t(size));
        // Counts as no exception: what follows the header is the reply's own data.
        return 0;
    }
    if (code == 0) return 0;
    // The message, the remote stack trace's header, and a service's own error code.
    (void)readString16();
    const size_t traceStart = dataPosition();
    const int32_t traceSize = readInt32();
    // This size also includes its own word: one of 20 at offset 40 leads to 60. Zero, for no
    // trace, leaves the cursor after the word, where a service's own code is read next.
    if (traceSize > 0 && traceStart + size_t(traceSize) <= dataSize()) {
        setDataPosition(traceStart + size_t(traceSize));
    }
    if (code == kServiceSpecific) (void)readInt32();
    return code;
}

const char* Parcel::readCString() const {
    if (mDataPos >= mDataSize) return nullptr;
    const char* start = reinterpret_cast<const char*>(mData.data() + mDataPos);
    // The search stops at the content's end, so a string with no NUL gives null instead of reading
    // on into unused room.
    const void* nul = std::memchr(start, 0, mDataSize - mDataPos);
    if (nul == nullptr) return nullptr;
    const size_t len = static_cast<const char*>(nul) - start;
    // Moves the cursor past the NUL and its padding; if the padding is cut short, the whole read
    // fails.
    if (readSlot(len + 1) == nullptr) return nullptr;
    return start;
}

// As Android 11 reads it: an empty string has its NUL too; a negative length, bytes missing or
// no NUL after them read as a null string (UNEXPECTED_NULL).
status_t Parcel::readString8(String8* pArg) const {
    *pArg = String8();
    int32_t len = 0;
    if (readInt32(&len) != OK || len < 0 || len == std::numeric_limits<int32_t>::max()) {
        return UNEXPECTED_NULL;
    }
    const uint8_t* slot = readSlot(size_t(len) + 1);
    if (slot == nullptr || slot[len] != 0) return UNEXPECTED_NULL;
    *pArg = String8(reinterpret_cast<const char*>(slot), size_t(len));
    return OK;
}

String8 Parcel::readString8() const {
    String8 s;
    (void)readString8(&s);
    return s;
}

const char16_t* Parcel::readString16Inplace(size_t* outLen) const {
    const size_t start = mDataPos;
    int32_t len = 0;
    // A null string's length word stays consumed, so the next read starts at the item after it.
    // The later failures, a cut-off string or a missing terminator, put the cursor back to `start`
    // instead.
    if (readInt32(&len) != OK || len < 0 || size_t(len) > hostbinder::kMaxParcelCapacity / 2) {
        *outLen = 0;
        return nullptr;
    }
    const uint8_t* slot = readSlot((size_t(len) + 1) * sizeof(char16_t));
    if (slot == nullptr) {
        mDataPos = start;
        *outLen = 0;
        return nullptr;
    }
    // The position need not be aligned (setDataPosition takes any offset): no char16_t load.
    char16_t terminator;
    std::memcpy(&terminator, slot + size_t(len) * sizeof(char16_t), sizeof(terminator));
    const char16_t* chars = reinterpret_cast<const char16_t*>(slot);
    if (terminator != 0) {
        mDataPos = start;
        *outLen = 0;
        return nullptr;
    }
    *outLen = size_t(len);
    return chars;
}

status_t Parcel::readString16(String16* pArg) const {
    size_t len = 0;
    const char16_t* chars = readString16Inplace(&len);
    if (chars == nullptr) {
        *pArg = String16();
        // Null and malformed strings give this same status; an empty string gives OK.
        return UNEXPECTED_NULL;
    }
    *pArg = String16(chars, len);
    return OK;
}

String16 Parcel::readString16() const {
    String16 s;
    (void)readString16(&s);
    return s;
}

status_t Parcel::readNullableStrongBinder(sp<IBinder>* val) const {
    const size_t offset = mDataPos;
    *val = nullptr;
    if (readSlot(kBinderRecordSize) == nullptr) {
        mDataPos = mDataSize;
        return NOT_ENOUGH_DATA;
    }
    // Only a record that this parcel holds as an object reads as a binder; plain bytes that
    // look like one read as null.
    const Object* obj = objectAt(offset);
    if (obj == nullptr || obj->kind != Object::Kind::kStrong) return BAD_TYPE;
    // Its stability word, checked as Android 11 checks it: a null binder has none, any other
    // one of the declared levels (vendor, system, vintf).
    int32_t level = 0;
    status_t err = readInt32(&level);
    if (err != OK) return err;
    const bool declared = level == kStabilityVendor || level == kStabilitySystem ||
                          level == kStabilityVintf;
    if (obj->binder == nullptr ? level != kStabilityUndeclared : !declared) return BAD_TYPE;
    *val = obj->binder;
    return OK;
}

// Only an exact offset matches: a position inside a record finds nothing.
const Parcel::Object* Parcel::objectAt(size_t offset) const {
    auto it = std::lower_bound(mObjects.begin(), mObjects.end(), offset,
                               [](const Object& o, size_t off) { return o.offset < off; });
    return it != mObjects.end() && it->offset == offset ? &*it : nullptr;
}

int Parcel::readFileDescriptor() const {
    const size_t offset = mDataPos;
    if (readSlot(kBinderRecordSize) == nullptr) {
        mDataPos = mDataSize;
        return BAD_TYPE;
    }
    const Object* obj = objectAt(offset);
    // The descriptor is lent, not given: an owned one is closed with the parcel, so a caller that
    // needs it longer must duplicate it. BAD_TYPE is negative and cannot be mistaken for a
    // descriptor.
    return obj != nullptr && obj->kind == Object::Kind::kFd ? obj->fd : int(BAD_TYPE);
}

status_t Parcel::readStrongBinder(sp<IBinder>* val) const {
    status_t err = readNullableStrongBinder(val);
    // The strict form, for a binder that must be there; the cursor has already passed the record.
    if (err == OK && *val == nullptr) return UNEXPECTED_NULL;
    return err;
}

sp<IBinder> Parcel::readStrongBinder() const {
    // Stays null on any failure, so a null result may mean a null binder, a wrong kind of object
    // or missing data.
    sp<IBinder> b;
    (void)readNullableStrongBinder(&b);
    return b;
}

// --- interface token --------------------------------------------------------------------

// Android 11's rule: the header word must be the system's, and the descriptor the same units,
// as many of them.
bool Parcel::enforceInterface(const String16& interface, IPCThreadState*) const {
    (void)readInt32();  // strict-mode policy
    (void)readInt32();  // work source
    if (readInt32() != kTokenHeader) return false;
    size_t len = 0;
    const char16_t* str = readString16Inplace(&len);
    if (str == nullptr) return false;
    return len == interface.size() &&
           (len == 0 || std::memcmp(str, interface.string(), len * sizeof(char16_t)) == 0);
}

bool Parcel::checkInterface(IBinder* binder) const {
    if (binder == nullptr) return false;
    // Consumes the token as enforceInterface does, so it is called once, before the arguments are
    // read.
    return enforceInterface(binder->getInterfaceDescriptor());
}

}  // namespace android
