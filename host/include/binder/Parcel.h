// Host binder: the parcel, a flat buffer of data items plus the objects written into it.
//
// Data items use the platform's published format (little-endian, every item padded to four
// bytes). An object (a strong or weak binder, a file descriptor) is a fixed-size record in the
// data; the parcel also keeps, by the record's offset, the object itself (a reference to the
// binder, the descriptor), so that only records the parcel wrote or the transport validated
// ever read back as objects. Descriptors the parcel owns are closed with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <linux/android/binder.h>

#include <binder/IBinder.h>
#include <utils/Errors.h>
#include <utils/String16.h>
#include <utils/String8.h>

namespace android {

class IPCThreadState;

namespace hostbinder {
class Transport;
}

class Parcel {
public:
    Parcel();
    ~Parcel();

    Parcel(const Parcel&) = delete;
    Parcel& operator=(const Parcel&) = delete;

    const uint8_t* data() const;
    size_t dataSize() const;
    size_t dataAvail() const;
    size_t dataPosition() const;
    size_t dataCapacity() const;
    void setDataPosition(size_t pos) const;
    // Replaces the contents with plain data bytes (no binder objects).
    [[nodiscard]] status_t setData(const uint8_t* buffer, size_t len);
    void freeData();
    size_t objectsCount() const;
    // Appends `len` bytes of `parcel` from `start` at the position, with the objects whose
    // records lie wholly inside them (descriptors duplicated, owned by this parcel).
    [[nodiscard]] status_t appendFrom(const Parcel* parcel, size_t start, size_t len);
    bool hasFileDescriptors() const;

    // An error that the parcel carries: as a reply, it is the transaction's status.
    status_t errorCheck() const;
    void setError(status_t err);

    // Interface token as Android 11 writes it: strict-mode policy, work source, header, descriptor.
    [[nodiscard]] status_t writeInterfaceToken(const String16& interface);
    bool enforceInterface(const String16& interface, IPCThreadState* threadState = nullptr) const;
    bool checkInterface(IBinder* binder) const;

    [[nodiscard]] status_t write(const void* data, size_t len);
    void* writeInplace(size_t len);
    [[nodiscard]] status_t writeInt32(int32_t val);
    [[nodiscard]] status_t writeUint32(uint32_t val);
    [[nodiscard]] status_t writeInt64(int64_t val);
    [[nodiscard]] status_t writeUint64(uint64_t val);
    [[nodiscard]] status_t writeBool(bool val);
    [[nodiscard]] status_t writeFloat(float val);
    [[nodiscard]] status_t writeDouble(double val);
    // A length, then the elements, padded to four bytes; a null array is the length -1.
    [[nodiscard]] status_t writeByteArray(size_t len, const uint8_t* val);
    [[nodiscard]] status_t writeInt32Array(size_t len, const int32_t* val);
    [[nodiscard]] status_t writeByteVector(const std::vector<uint8_t>& val);
    [[nodiscard]] status_t writeInt32Vector(const std::vector<int32_t>& val);
    // The reply header of a call that threw nothing.
    [[nodiscard]] status_t writeNoException();
    [[nodiscard]] status_t writeCString(const char* str);
    [[nodiscard]] status_t writeString8(const String8& str);
    [[nodiscard]] status_t writeString16(const String16& str);
    [[nodiscard]] status_t writeString16(const char16_t* str, size_t len);
    [[nodiscard]] status_t writeStrongBinder(const sp<IBinder>& val);
    // The descriptor goes as it is; the parcel closes it when it goes if it takes ownership.
    [[nodiscard]] status_t writeFileDescriptor(int fd, bool takeOwnership = false);
    // A duplicate of `fd`, owned by the parcel.
    [[nodiscard]] status_t writeDupFileDescriptor(int fd);
    // Duplicates a descriptor, close-on-exec.
    [[nodiscard]] static status_t dupFileDescriptor(int oldFd, int* newFd);

    // Reads never go past the end: missing items read as zeros, empty strings, null binders.
    [[nodiscard]] status_t read(void* outData, size_t len) const;
    const void* readInplace(size_t len) const;
    int32_t readInt32() const;
    [[nodiscard]] status_t readInt32(int32_t* pArg) const;
    uint32_t readUint32() const;
    [[nodiscard]] status_t readUint32(uint32_t* pArg) const;
    int64_t readInt64() const;
    [[nodiscard]] status_t readInt64(int64_t* pArg) const;
    uint64_t readUint64() const;
    bool readBool() const;
    [[nodiscard]] status_t readBool(bool* pArg) const;
    float readFloat() const;
    [[nodiscard]] status_t readFloat(float* pArg) const;
    double readDouble() const;
    [[nodiscard]] status_t readDouble(double* pArg) const;
    // A vector written as above: UNEXPECTED_NULL for a null one, BAD_VALUE for a length that
    // the data cannot hold (nothing is allocated on its word).
    [[nodiscard]] status_t readByteVector(std::vector<uint8_t>* val) const;
    [[nodiscard]] status_t readInt32Vector(std::vector<int32_t>* val) const;
    // A reply header's exception code: 0 when the call threw nothing; the header is consumed.
    int32_t readExceptionCode() const;
    const char* readCString() const;
    String8 readString8() const;
    [[nodiscard]] status_t readString8(String8* pArg) const;
    String16 readString16() const;
    [[nodiscard]] status_t readString16(String16* pArg) const;
    const char16_t* readString16Inplace(size_t* outLen) const;
    sp<IBinder> readStrongBinder() const;
    [[nodiscard]] status_t readStrongBinder(sp<IBinder>* val) const;
    [[nodiscard]] status_t readNullableStrongBinder(sp<IBinder>* val) const;
    // A descriptor that the parcel owns (dup it to keep it), or BAD_TYPE.
    int readFileDescriptor() const;

    // Size in bytes of a binder object record in the data.
    static constexpr size_t kBinderRecordSize = 24;
    // What follows each binder record: its stability level, as Android 11's libbinder writes it.
    static constexpr int32_t kStabilityUndeclared = 0;
    static constexpr int32_t kStabilityVendor = 0b000011;
    static constexpr int32_t kStabilitySystem = 0b001100;
    static constexpr int32_t kStabilityVintf = 0b111111;
    // The token's header word on the system side: 'SYST'.
    static constexpr int32_t kTokenHeader = 0x53595354;

private:
    friend class hostbinder::Transport;

    struct Object {
        enum class Kind { kStrong, kWeak, kFd };
        size_t offset;             // where its record starts in mData
        Kind kind = Kind::kStrong;
        sp<IBinder> binder;        // kStrong: null for a null binder
        wp<IBinder> weak;          // kWeak
        int fd = -1;               // kFd
        bool ownsFd = false;
    };

    [[nodiscard]] status_t growData(size_t len);
    [[nodiscard]] status_t writeObject(Object obj, uint32_t recordKind);
    const Object* objectAt(size_t offset) const;  // the object whose record starts there
    static void releaseObject(Object& obj);       // closes a descriptor it owns
    void dropObjectsIn(size_t from, size_t to);   // releases and forgets records in [from, to)
    uint8_t* writeSlot(size_t len);        // padded slot at the write position, or null
    const uint8_t* readSlot(size_t len) const;  // padded slot at the read position, or null

    std::vector<uint8_t> mData;
    size_t mDataSize = 0;       // bytes of valid data
    mutable size_t mDataPos = 0;
    std::vector<Object> mObjects;  // sorted by offset
    status_t mError = OK;
};

}  // namespace android
