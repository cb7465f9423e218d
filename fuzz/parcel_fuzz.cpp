// Fuzz target: reads of the host parcel on arbitrary bytes.
//
// Input: [parcel bytes] [ops] [op count: u16 LE]. The parcel is set from its bytes, then the ops
// run in turn: every kind of read, position moves, interface checks and a few writes (binder
// records, ints, strings) so that reads meet records and data that writes left behind. Each op
// is compared with ParcelModel; nothing may be read outside the data.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include <binder/Binder.h>
#include <binder/Parcel.h>
#include <utils/String16.h>
#include <utils/String8.h>

#include "FuzzSupport.h"
#include "ParcelModel.h"

using android::IBinder;
using android::OK;
using android::Parcel;
using android::sp;
using android::status_t;
using android::String16;
using android::String8;
using vtfuzz::Outcome;
using vtfuzz::ParcelModel;

namespace {

// Ops pick an entry with a byte modulo 4, so both arrays must keep four filled slots. One
// descriptor is shared by kinds[1] and descriptors[0], so an interface check can match as well as
// fail.
struct Binders {
    sp<IBinder> kinds[4];
    String16 descriptors[4];
};

// Built on the first call and never deleted, so the same binder objects serve each input. Binder
// reads are compared by identity, which needs these pointers to stay stable while a parcel holds
// them.
Binders& binders() {
    static Binders* b = [] {
        auto* out = new Binders;
        out->kinds[0] = nullptr;
        out->kinds[1] = new vtfuzz::DescribedBinder("android.hardware.IVTClient");
        out->kinds[2] = new vtfuzz::DescribedBinder("android.gui.IGraphicBufferProducer");
        out->kinds[3] = new android::BBinder();
        out->descriptors[0] = String16("android.hardware.IVTClient");
        out->descriptors[1] = String16("android.hardware.IVTService");
        out->descriptors[2] = String16("");
        out->descriptors[3] = String16("android.os.IServiceManager");
        return out;
    }();
    return *b;
}

// Reader over the op bytes that never runs past their end: once they are used up, each further
// byte reads as 0. An op cut off before its arguments therefore still runs, with zeros in their
// place.
class Ops {
public:
    Ops(const uint8_t* p, size_t n) : mP(p), mN(n) {}
    bool more() const { return mI < mN; }
    uint8_t u8() { return mI < mN ? mP[mI++] : 0; }
    uint16_t u16() { return uint16_t(u8() | u8() << 8); }
    uint32_t u32() { return uint32_t(u16()) | uint32_t(u16()) << 16; }

private:
    const uint8_t* mP;
    size_t mN;
    size_t mI = 0;
};

// The bytes that lie in the data at `ptr`, checked to be inside it.
bool inside(const Parcel& p, const void* ptr, size_t len) {
    const auto* b = static_cast<const uint8_t*>(ptr);
    // The offset is compared with dataSize() - len instead of adding len to it, so a huge len
    // cannot wrap around. The test len <= dataSize() has to come first, or that subtraction would
    // itself wrap.
    return b >= p.data() && len <= p.dataSize() && size_t(b - p.data()) <= p.dataSize() - len;
}

constexpr size_t kWriteLimit = 1024 * 1024;  // the largest parcel

// Runs each op on the parcel and on the model and compares results and positions. Most reads let
// the model go first, which moves mM.pos, so they save the old position in `before` for settle().
class Runner {
public:
    Runner(Parcel& p, ParcelModel& m) : mP(p), mM(m) {}

    void run(Ops& ops) {
        // Ends for any input, because step() consumes at least the op byte even when it then skips
        // the op.
        while (ops.more()) {
            const size_t before = mM.pos;
            // Both sides must agree before each op, since the model predicts the next result from
            // its own position.
            FUZZ_CHECK(mP.dataPosition() == before);
            step(ops);
            // Whatever the op, the position stays inside the data.
            FUZZ_CHECK(mP.dataPosition() <= mP.dataSize());
            FUZZ_CHECK(mP.dataAvail() == mP.dataSize() - mP.dataPosition());
            FUZZ_CHECK(mP.dataCapacity() >= mP.dataSize());
        }
        FUZZ_CHECK(mP.dataSize() == mM.size());
        // With no data the pointers may be null, so memcmp is not called for an empty parcel.
        FUZZ_CHECK(mP.dataSize() == 0 || std::memcmp(mP.data(), mM.bytes.data(), mM.size()) == 0);
        FUZZ_CHECK(mP.objectsCount() == mM.objects.size());
    }

private:
    // After a malformed item the parcel may stop anywhere inside the data; follow it.
    void settle(Outcome o, size_t before) {
        // For a malformed item the model cannot say how far the parcel got, so it takes over the
        // parcel's position, provided that did not go backwards. For any other outcome the two
        // positions must already be equal.
        if (o == Outcome::kBad) {
            FUZZ_CHECK(mP.dataPosition() >= before);
            mM.pos = mP.dataPosition();
        }
        FUZZ_CHECK(mP.dataPosition() == mM.pos);
    }

    template <typename T>
    void scalar(bool statusForm) {
        const size_t before = mM.pos;
        T want{};
        const Outcome o = mM.scalar(&want);
        T got{};
        if (statusForm) {
            status_t err;
            if constexpr (sizeof(T) == 4) {
                // Only signed status reads are called here, so an unsigned T would be read through
                // its signed counterpart of the same size.
                err = mP.readInt32(reinterpret_cast<int32_t*>(&got));
            } else {
                err = mP.readInt64(reinterpret_cast<int64_t*>(&got));
            }
            FUZZ_CHECK((err == OK) == (o == Outcome::kValue));
            if (o == Outcome::kValue) FUZZ_CHECK(got == want);
        } else {
            if constexpr (std::is_same_v<T, int32_t>) got = mP.readInt32();
            if constexpr (std::is_same_v<T, uint32_t>) got = mP.readUint32();
            if constexpr (std::is_same_v<T, int64_t>) got = mP.readInt64();
            if constexpr (std::is_same_v<T, uint64_t>) got = mP.readUint64();
            FUZZ_CHECK(got == want);  // zero when missing
        }
        settle(o, before);
    }

    void boolean(bool statusForm) {
        const size_t before = mM.pos;
        int32_t want = 0;
        const Outcome o = mM.scalar(&want);
        if (statusForm) {
            // Starts as true so that a failed read must store false itself: `got` is compared with
            // the model whatever the status was.
            bool got = true;
            const status_t err = mP.readBool(&got);
            FUZZ_CHECK((err == OK) == (o == Outcome::kValue));
            FUZZ_CHECK(got == (want != 0));
        } else {
            FUZZ_CHECK(mP.readBool() == (want != 0));
        }
        settle(o, before);
    }

    void cstring() {
        const size_t before = mM.pos;
        const char* got = mP.readCString();
        const uint8_t* start = mM.bytes.data() + before;
        // The search starts at the position and stops at the end of the data. At the very end
        // there is nothing to search, which counts as no terminator.
        const void* nul = before < mM.size() ? std::memchr(start, 0, mM.size() - before) : nullptr;
        if (nul == nullptr) {
            FUZZ_CHECK(got == nullptr);
            FUZZ_CHECK(mP.dataPosition() == before);
            return;
        }
        const size_t len = size_t(static_cast<const uint8_t*>(nul) - start);
        if (got != nullptr) {
            FUZZ_CHECK(got == reinterpret_cast<const char*>(mP.data() + before));
            FUZZ_CHECK(std::strlen(got) == len);
        }
        // The item takes its characters, the NUL and padding to a multiple of four: "abc" moves
        // the position by 4, "abcd" by 8.
        if (mM.fits(len + 1)) {
            FUZZ_CHECK(got != nullptr);
            mM.pos += vtfuzz::pad4(len + 1);
            FUZZ_CHECK(mP.dataPosition() == mM.pos);
        } else {
            // The NUL is there but the padding is not: either answer keeps inside the data.
            settle(Outcome::kBad, before);
        }
    }

    void string8(bool statusForm) {
        const size_t before = mM.pos;
        std::string want;
        const Outcome o = mM.string8(&want);
        String8 got;
        if (statusForm) {
            const status_t err = mP.readString8(&got);
            if (o == Outcome::kValue) FUZZ_CHECK(err == OK);
            // An outcome that is neither a value, missing nor bad leaves the status open here, but
            // the string must still come back empty.
            if (o == Outcome::kMissing || o == Outcome::kBad) FUZZ_CHECK(err != OK);
        } else {
            got = mP.readString8();
        }
        // Holds after a failed read too: the string handed back must be terminated.
        FUZZ_CHECK(got.string()[got.length()] == '\0');
        if (o == Outcome::kValue) {
            FUZZ_CHECK(got.length() == want.size());
            FUZZ_CHECK(std::memcmp(got.string(), want.data(), want.size()) == 0);
        } else {
            FUZZ_CHECK(got.length() == 0);
        }
        settle(o, before);
    }

    // Form 0 returns the string, form 1 returns a status, form 2 returns a pointer into the data.
    // A null string counts as a value in the model, yet form 1 must report an error for it and
    // form 2 must return nullptr, while form 0 gives an empty string.
    void string16(int form) {
        const size_t before = mM.pos;
        std::u16string want;
        bool isNull = false;
        const Outcome o = mM.string16(&want, &isNull);
        std::u16string got;
        bool gotNull = false;
        if (form == 0) {
            got = vtfuzz::u16(mP.readString16());
        } else if (form == 1) {
            String16 s;
            const status_t err = mP.readString16(&s);
            got = vtfuzz::u16(s);
            FUZZ_CHECK((err == OK) == (o == Outcome::kValue && !isNull));
        } else {
            // A starting value that no failed read may leave behind: when nullptr is returned, the
            // length must have been set to 0.
            size_t len = 12345;
            const char16_t* chars = mP.readString16Inplace(&len);
            gotNull = chars == nullptr;
            if (chars != nullptr) {
                // One more than len, because the terminator must lie inside the data as well.
                FUZZ_CHECK(inside(mP, chars, (len + 1) * sizeof(char16_t)));
                // At an odd position the characters are not aligned: copied as bytes.
                got.resize(len);
                std::memcpy(got.data(), chars, len * sizeof(char16_t));
            } else {
                FUZZ_CHECK(len == 0);
            }
            FUZZ_CHECK(gotNull == (o != Outcome::kValue || isNull));
        }
        if (o == Outcome::kValue) {
            FUZZ_CHECK(got == want);
        } else {
            FUZZ_CHECK(got.empty());
        }
        settle(o, before);
    }

    // The forms differ on a null binder: form 1 must refuse it, form 2 must accept it, and form 0
    // has no status and just returns null.
    void binder(int form) {
        const size_t before = mM.pos;
        sp<IBinder> want;
        bool isRecord = false;
        const Outcome o = mM.binder(&want, &isRecord);
        sp<IBinder> got;
        if (form == 0) {
            got = mP.readStrongBinder();
        } else if (form == 1) {
            const status_t err = mP.readStrongBinder(&got);
            FUZZ_CHECK((err == OK) == (o == Outcome::kValue && want != nullptr));
        } else {
            // A record reads only with its stability word, whole and of a declared level.
            const status_t err = mP.readNullableStrongBinder(&got);
            FUZZ_CHECK((err == OK) == (o == Outcome::kValue));
        }
        // Checked for each form and outcome, so a read that fails must leave `got` null.
        FUZZ_CHECK(got == want);
        // Plain bytes in a record's place are malformed, not missing.
        settle(o == Outcome::kValue ? o : Outcome::kBad, before);
    }

    void rawRead(size_t len) {
        const size_t before = mM.pos;
        std::vector<uint8_t> want;
        const Outcome o = mM.raw(len, &want);
        // Big enough for any read that can succeed; a read that wrongly succeeds beyond it
        // overflows the buffer, which the sanitizer reports.
        std::vector<uint8_t> got(std::min(len, mM.size()) + 1);
        const status_t err = mP.read(got.data(), len);
        FUZZ_CHECK((err == OK) == (o == Outcome::kValue));
        if (o == Outcome::kValue && len > 0) {
            FUZZ_CHECK(std::memcmp(got.data(), want.data(), len) == 0);
        }
        settle(o, before);
    }

    // Does not use settle(): a read that does not fit must leave the position exactly where it
    // was, and one that fits must move it by the padded length. A length of 0 still has to return
    // the current address.
    void inplace(size_t len) {
        const size_t before = mM.pos;
        const void* got = mP.readInplace(len);
        if (mM.fits(len)) {
            FUZZ_CHECK(got == mP.data() + before);
            if (len > 0) FUZZ_CHECK(inside(mP, got, len));
            mM.pos += vtfuzz::pad4(len);
        } else {
            FUZZ_CHECK(got == nullptr);
        }
        FUZZ_CHECK(mP.dataPosition() == mM.pos);
    }

    void enforce(const String16& descriptor) {
        const size_t before = mM.pos;
        const bool want = mM.token(vtfuzz::u16(descriptor), false);
        FUZZ_CHECK(mP.enforceInterface(descriptor) == want);
        // A mismatch may be noticed after part of the header was read, so on failure the model
        // follows the parcel's position.
        settle(want ? Outcome::kValue : Outcome::kBad, before);
    }

    void check(const sp<IBinder>& binder) {
        const size_t before = mM.pos;
        // Without a binder there is no descriptor to compare, so the check must fail before it
        // consumes anything.
        if (binder == nullptr) {
            FUZZ_CHECK(!mP.checkInterface(nullptr));
            FUZZ_CHECK(mP.dataPosition() == before);
            return;
        }
        const bool want = mM.token(vtfuzz::u16(binder->getInterfaceDescriptor()), false);
        FUZZ_CHECK(mP.checkInterface(binder.get()) == want);
        settle(want ? Outcome::kValue : Outcome::kBad, before);
    }

    void setPosition(size_t pos) {
        mP.setDataPosition(pos);
        // Positions past the end are clamped to it: 500 in a 120-byte parcel becomes 120.
        mM.pos = pos < mM.size() ? pos : mM.size();
        FUZZ_CHECK(mP.dataPosition() == mM.pos);
    }

    // Writes: the model lays the item's bytes down at the position, padding with zeros, and
    // drops the records the item covers.
    void put(const void* item, size_t len) {
        const size_t padded = vtfuzz::pad4(len);
        // A write may take several put() calls. This keeps the start of the first, so that
        // afterWrite() compares the whole item.
        if (mWriteStart > mM.pos) mWriteStart = mM.pos;
        // Grows the data only when the item reaches past the end. In the middle it overwrites
        // bytes and the size stays the same.
        if (mM.pos + padded > mM.size()) mM.bytes.resize(mM.pos + padded);
        std::memcpy(mM.bytes.data() + mM.pos, item, len);
        // A 5-byte item takes 8 bytes, the last 3 of them zero.
        std::memset(mM.bytes.data() + mM.pos + len, 0, padded - len);
        vtfuzz::eraseCovered(&mM.objects, mM.pos, padded);
        mM.pos += padded;
    }

    // Compares what the write laid down; the whole data is compared when the ops end.
    void afterWrite() {
        FUZZ_CHECK(mP.dataPosition() == mM.pos);
        FUZZ_CHECK(mP.dataSize() == mM.size());
        FUZZ_CHECK(std::memcmp(mP.data() + mWriteStart, mM.bytes.data() + mWriteStart,
                               mM.pos - mWriteStart) == 0);
        FUZZ_CHECK(mP.objectsCount() == mM.objects.size());
        // Reset so that the first put() of the next write sets its own start.
        mWriteStart = SIZE_MAX;
    }

    void writeBinder(const sp<IBinder>& b) {
        const size_t at = mM.pos;
        FUZZ_CHECK(mP.writeStrongBinder(b) == OK);
        // Apart from the kind, the record is expected to be all zeros, so the binder itself must
        // not show up in the data bytes.
        uint8_t record[android::Parcel::kBinderRecordSize] = {};
        const uint32_t kind = b != nullptr ? 0x52444e42 : 0x4c4c554e;  // 'BNDR' or 'NULL'
        std::memcpy(record, &kind, sizeof(kind));
        put(record, sizeof(record));
        const int32_t level = b != nullptr ? Parcel::kStabilitySystem : Parcel::kStabilityUndeclared;
        put(&level, sizeof(level));
        // Has to follow put(), which drops the records in the range it covers and would drop this
        // one too. A null binder is entered as well, since it counts towards objectsCount().
        mM.objects[at] = b;
        afterWrite();
    }

    void writeInt(int32_t v) {
        FUZZ_CHECK(mP.writeInt32(v) == OK);
        put(&v, sizeof(v));
        afterWrite();
    }

    void writeText8(size_t len) {
        std::string s;
        for (size_t i = 0; i < len; ++i) s += char('a' + i % 26);
        FUZZ_CHECK(mP.writeString8(String8(s.data(), s.size())) == OK);
        const int32_t n = int32_t(len);
        put(&n, sizeof(n));
        // Length 3 gives 4 + 4 = 8 bytes in all, length 4 gives 4 + 8 = 12.
        put(s.c_str(), len + 1);  // an empty string's NUL too, as Android 11 writes it
        afterWrite();
    }

    void writeText16(size_t len) {
        std::u16string s;
        // Both bytes of each of these characters are nonzero, so a lost or swapped byte changes
        // the data.
        for (size_t i = 0; i < len; ++i) s += char16_t(0x3b1 + i % 24);
        FUZZ_CHECK(mP.writeString16(String16(s.data(), s.size())) == OK);
        // The stored length counts characters without the terminator, while the bytes that follow
        // include it: two characters take 4 + 8 = 12 bytes.
        const int32_t n = int32_t(len);
        put(&n, sizeof(n));
        put(s.c_str(), (len + 1) * sizeof(char16_t));
        afterWrite();
    }

    void step(Ops& ops) {
        Binders& b = binders();
        const uint8_t op = ops.u8() % 30;
        // Writes stay well inside the parcel's size limit, so that every write must succeed.
        if (op >= 26 && mM.pos + 1024 > kWriteLimit) return;
        switch (op) {
            case 0: return scalar<int32_t>(false);
            case 1: return scalar<int32_t>(true);
            case 2: return scalar<uint32_t>(false);
            case 3: return scalar<int64_t>(false);
            case 4: return scalar<int64_t>(true);
            case 5: return scalar<uint64_t>(false);
            case 6: return boolean(false);
            case 7: return boolean(true);
            case 8: return cstring();
            case 9: return string8(false);
            case 10: return string8(true);
            case 11: return string16(0);
            case 12: return string16(1);
            case 13: return string16(2);
            case 14: return binder(0);
            case 15: return binder(1);
            case 16: return binder(2);
            case 17: return rawRead(ops.u8());
            case 18: return rawRead(ops.u32());
            case 19: return inplace(ops.u16());
            case 20: return inplace(ops.u32());
            case 21: return enforce(b.descriptors[ops.u8() % 4]);
            case 22: return check(b.kinds[ops.u8() % 4]);
            // Any value is allowed, including ones that are not multiples of four, so later reads
            // and writes also start at unaligned positions.
            case 23: return setPosition(ops.u16());
            // Counts back from the end. The min() keeps the subtraction from wrapping when the
            // data is shorter than the distance.
            case 24: return setPosition(mM.size() - std::min<size_t>(ops.u8(), mM.size()));
            case 25: return setPosition(size_t(ops.u8()) * 4);
            case 26: return writeBinder(b.kinds[ops.u8() % 4]);
            case 27: return writeInt(int32_t(ops.u32()));
            case 28: return writeText8(ops.u8() % 64);
            case 29: return writeText16(ops.u8() % 64);
        }
    }

    Parcel& mP;
    ParcelModel& mM;
    // SIZE_MAX between writes, so that any position is lower and the first put() replaces it.
    size_t mWriteStart = SIZE_MAX;  // where the current write began
};

}  // namespace

// Builds the shared binders before the first input runs, so their setup is not part of any one
// input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vtfuzz::quietLogs();
    (void)binders();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // The count is taken from the end and capped at what remains. Ten bytes ending in 03 00 give 5
    // parcel bytes and 3 ops; a count of 500 there would make all 8 bytes ops and leave the parcel
    // empty.
    size_t opCount = size_t(data[size - 2] | data[size - 1] << 8);
    size -= 2;
    if (opCount > size) opCount = size;
    const size_t dataSize = size - opCount;

    Parcel p;
    if (p.setData(data, dataSize) != OK) return 0;
    // Raw bytes bring no binder records with them, even if they look like one. Records come only
    // from the write ops, so the model starts with an empty set.
    FUZZ_CHECK(p.dataSize() == dataSize && p.dataPosition() == 0 && p.objectsCount() == 0);
    ParcelModel m = ParcelModel::of(p, {});
    Ops ops(data + dataSize, opCount);
    Runner(p, m).run(ops);
    return 0;
}
