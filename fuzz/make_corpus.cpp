// Writes the fuzz targets' seed corpora: make_corpus DIR writes DIR/<target>/<seed>.
//
// Requests are written with the parcel's own writers, so that each seed is what a real sender
// produces; every seed that carries a request starts with a valid interface token, so that the
// fuzzer begins past the check. The layouts of the inputs are described in each target.

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <binder/Parcel.h>
#include <utils/String16.h>
#include <utils/String8.h>

#include "TransportPeer.h"
#include "Wire.h"

using android::Parcel;
using android::String16;
using android::String8;
namespace hb = android::hostbinder;
namespace tp = vtfuzz::transport;

namespace {

using Bytes = std::vector<uint8_t>;

// The directory given on the command line. main sets it before the first seed is written, and save
// builds every path from it.
std::string gRoot;
// Counts parcel writes and files that failed. A failure does not stop the run, so one run reports
// them all, and main turns a count above zero into exit status 1.
int gFailures = 0;

// Writes one seed file, replacing one of the same name from an earlier run. Only the last level of
// the directory is made here, so gRoot must already exist. The result of mkdir is not looked at
// because the directory is already there from the second seed of a target on; a directory that
// could not be made shows up as a failed open.
void save(const std::string& target, const std::string& name, const Bytes& bytes) {
    const std::string dir = gRoot + "/" + target;
    ::mkdir(dir.c_str(), 0755);
    std::ofstream out(dir + "/" + name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    // A failed open leaves the stream in its failed state and turns the write into a no-op, so
    // this one test covers the open as well.
    if (!out) {
        std::fprintf(stderr, "make_corpus: cannot write %s/%s\n", dir.c_str(), name.c_str());
        ++gFailures;
    }
}

// Wraps each parcel write. After a failure the seed is still built and saved, but the exit status
// tells that the corpus is not to be relied on.
void must(android::status_t err) {
    if (err != android::OK) {
        std::fprintf(stderr, "make_corpus: a parcel write failed (%d)\n", err);
        ++gFailures;
    }
}

// Copies the flat bytes only. Which offsets hold binder records is not part of them, so a seed has
// to carry that separately: as placements in a trailer, or as the offsets after a frame's data.
Bytes bytesOf(const Parcel& p) { return Bytes(p.data(), p.data() + p.dataSize()); }

// `more` must not be the vector that `out` points to, as insert does not allow a range taken from
// the vector itself.
void append(Bytes* out, const Bytes& more) { out->insert(out->end(), more.begin(), more.end()); }

// Appends the value's memory as it stands, in the host's byte order, which has to be little-endian
// to match the input formats. The type decides how many bytes are written, hence the explicit
// uint16_t and uint32_t casts at the calls.
template <typename T>
void appendValue(Bytes* out, const T& v) {
    const auto* b = reinterpret_cast<const uint8_t*>(&v);
    out->insert(out->end(), b, b + sizeof(v));
}

// The trailer of FuzzSupport.h: binder placements (offset, kind), their count, the control byte.
struct Placement {
    // In bytes from the start of the parcel. It must be a multiple of four and at most 65532,
    // since the trailer keeps it as a 14-bit word count.
    size_t offset;
    // 0 to 3, the index into the four binders that the target hands to buildParcel.
    unsigned kind;
};
// The inverse of splitInput. A placement at byte 116 of kind 1 becomes 29 | 0x4000 = 0x401d,
// stored as 1d 40. The reader keeps three bits of the count, so at most seven placements survive.
// The count is written even when it is zero, as splitInput would otherwise take the parcel's last
// byte for it.
Bytes withTrailer(Bytes data, const std::vector<Placement>& placements, uint8_t control) {
    for (const Placement& s : placements) appendValue(&data, uint16_t((s.offset / 4) | (s.kind << 14)));
    data.push_back(uint8_t(placements.size()));
    data.push_back(control);
    return data;
}

const char kClient[] = "android.hardware.IVTClient";
const char kService[] = "android.hardware.IVTService";

// --- parcel -----------------------------------------------------------------------------

namespace op {
// These numbers are stored in the seeds, so renumbering them changes what an existing corpus
// means. Operands follow their op directly in the same byte string: kSeek16 takes two bytes, low
// byte first, kWriteInt takes four, and kRead8 takes one.
enum : uint8_t {
    kInt32 = 0, kInt32S = 1, kUint32 = 2, kInt64 = 3, kInt64S = 4, kUint64 = 5, kBool = 6,
    kBoolS = 7, kCString = 8, kString8 = 9, kString8S = 10, kString16 = 11, kString16S = 12,
    kString16Inplace = 13, kBinder = 14, kBinderS = 15, kNullableBinder = 16, kRead8 = 17,
    kRead32 = 18, kInplace16 = 19, kInplace32 = 20, kEnforce = 21, kCheck = 22, kSeek16 = 23,
    kSeekFromEnd = 24, kSeekWords = 25, kWriteBinder = 26, kWriteInt = 27, kWriteString8 = 28,
    kWriteString16 = 29,
};
}

// The layout is the parcel's bytes, the ops, then a 16-bit length of the ops. That length counts
// operand bytes too: {kSeek16, 1, 0, kString16} is two ops but is stored as 4, so with nine bytes
// of data the seed is 15 bytes long.
void parcelSeed(const std::string& name, const Bytes& data, const Bytes& ops) {
    Bytes in = data;
    append(&in, ops);
    appendValue(&in, uint16_t(ops.size()));
    save("parcel", name, in);
}

// Each block writes a parcel and then a script of ops to run over it. The operand of kEnforce and
// kCheck goes with the descriptor in the token: 0 where the parcel was written with kClient, 1
// where it was written with kService.
void parcelSeeds() {
    {
        Parcel p;
        must(p.writeInterfaceToken(String16(kClient)));
        for (int32_t v : {1, 2001, -3, 0, 7}) must(p.writeInt32(v));
        must(p.writeString8(String8("caller")));
        must(p.writeString8(String8("")));
        must(p.writeStrongBinder(nullptr));
        // enforce(client), five ints, two String8, a binder; then a record written over the
        // token's first words and read back
        parcelSeed("notify-request", bytesOf(p),
                   {op::kEnforce, 0, op::kInt32, op::kInt32S, op::kInt32, op::kInt32, op::kInt32,
                    op::kString8, op::kString8S, op::kBinder, op::kSeekWords, 0,
                    op::kWriteBinder, 1, op::kSeekWords, 0, op::kNullableBinder, op::kBinderS});
    }
    {
        Parcel p;
        must(p.writeInterfaceToken(String16(kService)));
        must(p.writeInt32(4));
        must(p.writeInt32(1));
        // Six 32-bit values, 24 bytes, which the script takes back with one kRead8 of 24.
        const int32_t record[6] = {0, 1920, 1080, 90, 1, 3};
        must(p.write(record, sizeof(record)));
        must(p.writeBool(true));
        must(p.writeString8(String8("text")));
        // The script deliberately runs off the layout after the first bool. Only one was written,
        // so kBoolS meets the String8's length word, 4, and kString8 then takes the characters of
        // "text" for a length far beyond the parcel. The seek to 0 returns to the token for the
        // second check.
        parcelSeed("service-request", bytesOf(p),
                   {op::kEnforce, 1, op::kInt32, op::kInt32, op::kRead8, 24, op::kBool,
                    op::kBoolS, op::kString8, op::kSeek16, 0, 0, op::kCheck, 1, op::kInplace16,
                    24, 0});
    }
    {
        Parcel p;
        must(p.writeInterfaceToken(String16(kClient)));
        must(p.writeString16(String16("unicode \u00e9\u4e2d")));
        // A null pointer gives the null string, a length of -1 with no units after it, which is
        // not the same as an empty string with its length 0 and NUL.
        must(p.writeString16(nullptr, 0));
        must(p.writeCString("c-string"));
        must(p.writeInt64(-2));
        must(p.writeUint64(0x0102030405060708ull));
        // Word 3 is byte 12, just past the token's three leading words, so the first String16 read
        // is the descriptor itself. The second pass leaves out the null string: kCString starts on
        // its ff ff ff ff and runs on through "c-string" to the NUL, 13 bytes padded to 16, which
        // ends exactly at the int64.
        parcelSeed("strings", bytesOf(p),
                   {op::kSeekWords, 3, op::kString16, op::kString16, op::kString16S,
                    op::kSeekWords, 3, op::kString16Inplace, op::kString16S, op::kCString,
                    op::kInt64, op::kUint64, op::kInt64S, op::kSeekFromEnd, 3, op::kUint32,
                    op::kSeek16, 1, 0, op::kString8, op::kCString});
    }
    {
        Parcel p;
        must(p.writeInterfaceToken(String16(kService)));
        must(p.writeInt32(9));
        // The writes begin where the enforce stopped, right after the token, so they replace the
        // int 9 and then grow the parcel. Near the end the bytes 1, 2, 3, 4 go over the token's
        // first word, making it 0x04030201 with bit 31 clear, before the token is enforced again.
        parcelSeed("writes", bytesOf(p),
                   {op::kEnforce, 1, op::kWriteBinder, 2, op::kWriteInt, 5, 0, 0, 0,
                    op::kWriteString8, 11, op::kWriteString16, 6, op::kSeekFromEnd, 76,
                    op::kNullableBinder, op::kInt32, op::kString8S, op::kString16S,
                    op::kSeekWords, 0, op::kWriteInt, 1, 2, 3, 4, op::kEnforce, 1});
    }
    // Inputs of fixed findings, kept as seeds.
    {
        // A String16 at an odd position: the parcel set from 00, len 1, 'A', NUL; seek to 1.
        const Bytes odd = {0x00, 0x01, 0x00, 0x00, 0x00, 0x41, 0x00, 0x00, 0x00};
        parcelSeed("string16-odd-position", odd, {op::kSeek16, 1, 0, op::kString16});
        parcelSeed("string16-inplace-odd-position", odd, {op::kSeek16, 1, 0, 0xfd});
        parcelSeed("zero-length-read-empty", {}, {op::kRead8, 0});
    }
    // Every read meets a parcel with no bytes at all, the case in which the model expects zero,
    // empty or null and a position that does not move.
    parcelSeed("empty", {},
               {op::kInt32, op::kInt32S, op::kInt64, op::kBool, op::kCString, op::kString8,
                op::kString16, op::kString16Inplace, op::kBinder, op::kRead8, 4, op::kInplace16,
                4, 0, op::kEnforce, 0});
}

// --- vt_client --------------------------------------------------------------------------

// A NOTIFY_CALLBACK request; `binderAt` gets the offset of its binder record.
Bytes notifyRequest(const char* descriptor, const String8& s1, const String8& s2,
                    size_t* binderAt) {
    // The items have to stand in the order in which the reader takes them: token, five ints, two
    // strings, binder. With kClient the token is 72 bytes, so the strings start at byte 92.
    Parcel p;
    must(p.writeInterfaceToken(String16(descriptor)));
    for (int32_t v : {3, 1003, 640, 480, 0}) must(p.writeInt32(v));
    must(p.writeString8(s1));
    must(p.writeString8(s2));
    *binderAt = p.dataPosition();
    // The null binder keeps room for a record and its stability word. buildParcel skips a
    // placement that does not fit and never grows the parcel, so without this room no binder could
    // be placed at `binderAt`.
    must(p.writeStrongBinder(nullptr));
    return bytesOf(p);
}

void clientSeeds() {
    size_t at = 0;
    // "peer" takes 12 bytes and "x=1;y=2" takes 12 more, so the binder of this request is at byte
    // 116.
    const Bytes full = notifyRequest(kClient, String8("peer"), String8("x=1;y=2"), &at);
    save("vt_client", "notify-producer", withTrailer(full, {{at, 1}}, 0));
    save("vt_client", "notify-self", withTrailer(full, {{at, 2}}, 0));
    save("vt_client", "notify-plain-binder", withTrailer(full, {{at, 3}}, 0));
    save("vt_client", "notify-null-binder", withTrailer(full, {{at, 0}}, 0));
    // The same parcel bytes, but with no placement there is no record at the binder's offset. The
    // reader must refuse plain bytes there, while the seed before it, which places kind 0, has a
    // real record.
    save("vt_client", "notify-bytes-for-binder", withTrailer(full, {}, 0));
    const Bytes empty = notifyRequest(kClient, String8(""), String8(""), &at);
    save("vt_client", "notify-empty-strings", withTrailer(empty, {{at, 1}}, 0));
    // `at` now belongs to the request with empty strings, 108, so 102 bytes of the full request
    // are kept. They end inside the padding of "peer", which starts at 92: its characters and NUL
    // are there, two padding bytes and everything after them are not.
    const Bytes truncated(full.begin(), full.begin() + long(at) - 6);
    save("vt_client", "notify-truncated", withTrailer(truncated, {}, 0));
    const Bytes wrong = notifyRequest(kService, String8("a"), String8("b"), &at);
    save("vt_client", "notify-wrong-token", withTrailer(wrong, {{at, 1}}, 0));
    save("vt_client", "interface-query", withTrailer(full, {}, 4));
    save("vt_client", "ping", withTrailer(full, {}, 5));
    save("vt_client", "code-1", withTrailer(full, {}, 6 | (1 << 3)));
    save("vt_client", "code-last", withTrailer(full, {}, 7 | 0x80));
}

// --- vt_request -------------------------------------------------------------------------

// A request to the service, as its proxy writes it.
struct Request {
    // A chain of calls writes the items in call order after the token that the constructor puts
    // first. The methods return a reference to the same object, so a temporary can be built and
    // saved in one statement; the reference must not be kept beyond it.
    Parcel p;
    std::vector<Placement> placements;
    Request() { must(p.writeInterfaceToken(String16(kService))); }
    Request& i(int32_t v) {
        must(p.writeInt32(v));
        return *this;
    }
    Request& t(const char* s) {
        must(p.writeString8(String8(s)));
        return *this;
    }
    Request& binder(unsigned kind) {
        // The position is taken before the write, because it must name the start of the record.
        // The null binder written next only reserves the space that the placement fills.
        placements.push_back({p.dataPosition(), kind});
        must(p.writeStrongBinder(nullptr));
        return *this;
    }
    // A count followed by that many records of six ints, 24 bytes each. For r = 1 the record is
    // {1, 1280, 720, 90, 1, 1}; for n = 0 the count stands alone.
    Request& records(int32_t n) {
        i(n);
        for (int32_t r = 0; r < n; ++r) {
            const int32_t rec[6] = {r, 1280, 720, 90 * r, r % 2, 1};
            must(p.write(rec, sizeof(rec)));
        }
        return *this;
    }
    // The transaction code travels in the trailer's control byte, so it has to be below 256.
    void save(const std::string& name, uint32_t code) {
        ::save("vt_request", name, withTrailer(bytesOf(p), placements, uint8_t(code)));
    }
};

void requestSeeds() {
    // A flag added to the id in the same int to say that a surface binder follows: id 1 with a
    // surface is sent as 0x101. Without the flag the request ends after the int.
    constexpr int32_t kSurface = 0x100;
    Request().binder(2).save("01-setup", 1);
    Request().save("02-release", 2);
    Request().i(1).i(2).i(3).save("03-initialization", 3);
    Request().i(1).save("04-finalization", 4);
    Request().i(1).i(0).save("05-set-camera", 5);
    Request().i(1 | kSurface).binder(1).save("06-preview-surface", 6);
    Request().i(1).save("06-preview-no-surface", 6);
    Request().i(2 | kSurface).binder(1).save("07-display-surface", 7);
    Request().i(2 | kSurface).binder(2).save("07-display-not-a-producer", 7);
    Request().i(2 | kSurface).binder(3).save("07-display-impostor-producer", 7);
    Request().i(1).records(2).save("08-camera-parameters", 8);
    Request().records(1).save("09-camera-parameters-only", 9);
    Request().records(0).save("09-camera-parameters-none", 9);
    Request().i(1).i(2).records(3).save("10-camera-parameters-with-sim", 10);
    Request().i(1).i(90).save("11-device-orientation", 11);
    Request().i(1).i(2).save("12-ui-mode", 12);
    Request().i(1).t("m=video 49170 RTP/AVP 98").save("13-request-session-modify", 13);
    Request().i(1).t("").save("14-response-session-modify", 14);
    Request().i(1).i(0).t("/sdcard/shot.jpg").save("15-snapshot", 15);
    Request().i(1).i(1).t("/sdcard/rec.mp4").i(30).save("16-start-recording", 16);
    Request().i(1).save("17-stop-recording", 17);
    Request().i(1).i(4).i(5).save("18-switch-feature", 18);
    Request().i(1).i(7).t("wifi").save("19-update-network-table", 19);
    Request().save("20-trigger-get-operator-id", 20);
    Request().i(10001).save("21-tag-socket-with-uid", 21);
    Request().i(1).i(-1).save("bad-negative-count", 9);
    // The first item of this request is a bool, and 2 is neither of its two values.
    Request().i(2).i(7).t("x").save("bad-bool", 19);
    // Code 3 takes three ints; the fourth is left over once the request has been read.
    Request().i(1).i(2).i(3).i(4).save("bad-extra-bytes", 3);
    Request().i(1).save("unknown-code", 22);
    {
        // A token whose descriptor is the service's, a NUL, one more unit: Android 11's
        // comparison wants as many units, so it does not name the service.
        Request r;
        Parcel p;
        // The token is written word by word so that all of it is in order except the descriptor:
        // strict-mode word with bit 31 set, work source -1, header.
        must(p.writeInt32(int32_t(0x80000000u)));
        must(p.writeInt32(-1));
        must(p.writeInt32(Parcel::kTokenHeader));
        std::u16string name = u"android.hardware.IVTService";
        name += u'\0';
        name += u'\u2711';
        // The length is passed explicitly, 29 units, so that the NUL inside goes into the parcel.
        // A comparison that stopped at that NUL would see the right 27 units and accept the token.
        must(p.writeString16(name.data(), name.size()));
        must(p.writeInt32(10001));
        ::save("vt_request", "token-embedded-nul", withTrailer(bytesOf(p), {}, 21));
    }
}

// --- wire and transport -----------------------------------------------------------------


// A binder record to place in a frame's data.
struct Record {
    uint32_t kind;
    uint64_t owner;
    uint64_t object;
};

// The marker's bytes as a number, so that it can go into an owner or endpoint field. Copied in and
// out as memory, they come out in the file in their original order, which is what the target
// searches for.
uint64_t peerMarker() {
    uint64_t v;
    std::memcpy(&v, tp::kPeerMarker, sizeof(v));
    return v;
}

// A frame: header, the parcel's bytes with records in place of its binder slots, offsets.
Bytes frame(hb::FrameHeader h, const Parcel& p, const std::vector<size_t>& slots,
            const std::vector<Record>& records) {
    // `slots` and `records` run in parallel: records[i] replaces the null binder at slots[i], so
    // there must be at least as many records as slots. Only the record itself is overwritten; the
    // stability word behind it stays as the null binder left it.
    Bytes data = bytesOf(p);
    for (size_t i = 0; i < slots.size(); ++i) {
        hb::BinderRecord r{records[i].kind, 0, records[i].owner, records[i].object};
        std::memcpy(data.data() + slots[i], &r, sizeof(r));
    }
    // The sizes are set from what is really there, whatever the caller's header held. dataSize
    // covers the parcel's bytes only, neither the header nor the offsets that follow.
    h.dataSize = uint32_t(data.size());
    h.objectCount = uint32_t(slots.size());
    Bytes out;
    appendValue(&out, h);
    append(&out, data);
    for (size_t slot : slots) appendValue(&out, uint32_t(slot));
    return out;
}

Bytes control(hb::FrameHeader h) {
    Bytes out;
    appendValue(&out, h);
    return out;
}

// A transaction to an echo service, with a token and the given records after it.
Bytes echoCall(uint64_t txn, uint64_t target, uint32_t code, const std::vector<Record>& records) {
    Parcel p;
    must(p.writeInterfaceToken(String16(tp::kEchoDescriptor)));
    std::vector<size_t> slots;
    // The token for the echo descriptor is 44 bytes and each binder takes 28, so three records get
    // the slots 44, 72 and 100 in 128 bytes of data.
    for (size_t i = 0; i < records.size(); ++i) {
        slots.push_back(p.dataPosition());
        must(p.writeStrongBinder(nullptr));
    }
    return frame(hb::frameHeader(hb::FrameType::kTransaction, txn, target, code), p, slots, records);
}

Bytes readAllCall(uint64_t txn, uint64_t target) {
    // The items follow the order in which kReadAll reads: int32, String8, String16, binder. The
    // binder is object 9 of the peer itself.
    Parcel p;
    must(p.writeInterfaceToken(String16(tp::kEchoDescriptor)));
    must(p.writeInt32(5));
    must(p.writeString8(String8("eight")));
    must(p.writeString16(String16("sixteen")));
    const size_t slot = p.dataPosition();
    must(p.writeStrongBinder(nullptr));
    return frame(hb::frameHeader(hb::FrameType::kTransaction, txn, target, tp::kReadAll), p, {slot},
                 {{hb::BinderRecord::kObject, peerMarker(), 9}});
}

// In a HELLO the header's target field carries the sender's endpoint, the code field the protocol
// version and the last field the connection's role.
Bytes hello(uint64_t endpoint, hb::ConnectionRole role) {
    return control(hb::frameHeader(hb::FrameType::kHello, 0, endpoint, hb::kProtocolVersion,
                          int32_t(role)));
}

// A session with the echo services; `ownHello` opens it with the peer's own HELLO.
Bytes session(bool ownHello) {
    const Record ours{hb::BinderRecord::kObject, hb::kServiceManagerEndpoint, tp::kEchoObject};
    const Record peers{hb::BinderRecord::kObject, peerMarker(), 7};
    const Record null{hb::BinderRecord::kNull, 0, 0};
    Bytes s;
    if (ownHello) append(&s, hello(peerMarker(), hb::ConnectionRole::kControl));
    // This call has to come first: its reply hands the peer the echo object, and the frames after
    // it may name that object only because of it.
    append(&s, echoCall(1, hb::kContextObject, tp::kGiveEcho, {}));
    append(&s, echoCall(2, tp::kEchoObject, tp::kEchoBinders, {ours, peers, null}));
    append(&s, readAllCall(3, tp::kEchoObject));
    append(&s, control(hb::frameHeader(hb::FrameType::kAcquire, 4, tp::kEchoObject, 0)));
    // One reference is given back after one more was acquired, so the peer still holds the echo
    // when the oneway call names it at the end.
    append(&s, control(hb::frameHeader(hb::FrameType::kRelease, 0, tp::kEchoObject, 1)));
    {
        Parcel p;
        must(p.writeInt32(42));
        append(&s, frame(hb::frameHeader(hb::FrameType::kTransaction, 5, hb::kContextObject,
                                tp::kEchoData), p, {}, {}));
    }
    append(&s, echoCall(6, hb::kContextObject, 0x5f4e5446 /* interface query */, {}));
    append(&s, echoCall(7, hb::kContextObject, 0x5f504e47 /* ping */, {}));
    {
        // A oneway call, which a control connection carries.
        Parcel p;
        must(p.writeInt32(43));
        append(&s, frame(hb::frameHeader(hb::FrameType::kTransaction, 8, tp::kEchoObject,
                                tp::kEchoData, int32_t(hb::kOnewayFlag)), p, {}, {}));
    }
    return s;
}

// A transaction whose data is `records` laid end to end, with the given offsets, and the
// header's fields as given; for frames that break one rule each.
Bytes rawFrame(hb::FrameHeader h, const std::vector<hb::BinderRecord>& records,
               const std::vector<uint32_t>& offsets, size_t dataSize) {
    // Records lie at multiples of 24 whatever `offsets` says, and bytes not covered are zero.
    // `dataSize` must have room for all the records, since the copy below does not check it.
    Bytes data(dataSize, 0);
    for (size_t i = 0; i < records.size(); ++i) {
        std::memcpy(data.data() + 24 * i, &records[i], sizeof(records[i]));
    }
    h.dataSize = uint32_t(dataSize);
    h.objectCount = uint32_t(offsets.size());
    Bytes out;
    appendValue(&out, h);
    append(&out, data);
    for (uint32_t off : offsets) appendValue(&out, off);
    return out;
}

// Seeds that break one frame rule each; also fed to the transport after a HELLO.
void wireRuleSeeds(const std::string& target, bool withControl) {
    // Takes the bytes by value, so that the control byte goes onto a copy. With kHarnessHello the
    // target opens the stream itself and the frame under test arrives on a greeted connection.
    auto put = [&](const std::string& name, Bytes b) {
        if (withControl) b.push_back(tp::kHarnessHello);
        save(target, name, b);
    };
    const hb::FrameHeader t = hb::frameHeader(hb::FrameType::kTransaction, 1, 0, 1);
    const hb::BinderRecord obj{hb::BinderRecord::kObject, 0, 5, 6};
    const hb::BinderRecord null{hb::BinderRecord::kNull, 0, 0, 0};
    // Two records whose objects' numbers are kind words, so that a record may start inside one.
    const hb::BinderRecord inner{hb::BinderRecord::kObject, 0, 5, hb::BinderRecord::kObject};
    put("ok-records", rawFrame(t, {obj, null, obj}, {0, 24, 48}, 72));
    // Offset 16 is the object field of the first record, whose number is a valid kind word. A
    // record read there has a good kind and ends at 40 of 48 bytes, so the overlap is what is
    // wrong with it.
    put("bad-overlap", rawFrame(t, {inner, obj}, {0, 16}, 48));
    put("bad-descending", rawFrame(t, {obj, obj}, {24, 0}, 48));
    // From offset 2 the record would end at 26, inside the 28 bytes, which leaves the alignment as
    // the broken rule. The next seed is the opposite: 8 is aligned, but the record would end at
    // 32.
    put("bad-misaligned", rawFrame(t, {obj}, {2}, 28));
    put("bad-past-end", rawFrame(t, {obj}, {8}, 28));
    hb::BinderRecord kind = obj;
    kind.kind = 0x42414421;
    put("bad-kind", rawFrame(t, {kind}, {0}, 24));
    hb::BinderRecord owned = null;
    owned.owner = 1;
    put("bad-null-with-owner", rawFrame(t, {owned}, {0}, 24));
    hb::BinderRecord reserved = obj;
    reserved.reserved = 1;
    put("bad-record-reserved", rawFrame(t, {reserved}, {0}, 24));
    hb::FrameHeader r = t;
    r.reserved = 1;
    put("bad-header-reserved", rawFrame(r, {}, {}, 4));
    put("bad-control-with-data",
         rawFrame(hb::frameHeader(hb::FrameType::kAcquire, 1, 1, 0), {}, {}, 4));
    // Two records need 48 bytes and the data has 40.
    put("bad-too-many-objects", rawFrame(t, {obj}, {0, 24}, 40));
    hb::FrameHeader big = t;
    // Only the header is written. The size it announces is beyond the limit, so it has to be
    // refused before any data is waited for.
    big.dataSize = uint32_t(hb::kMaxParcelSize + 4);
    put("bad-too-large", control(big));
    put("bad-type", control(hb::frameHeader(hb::FrameType(8), 0, 0, 0)));
}

void wireSeeds() {
    // The wire inputs are frames alone, with no control byte at the end.
    wireRuleSeeds("wire", false);
    save("wire", "hello", hello(0x0000123400000001ull, hb::ConnectionRole::kControl));
    save("wire", "session", session(true));
    Bytes bye = session(true);
    append(&bye, control(hb::frameHeader(hb::FrameType::kGoodbye, 0, 0, 0)));
    save("wire", "session-goodbye", bye);
    save("wire", "reply", frame(hb::frameHeader(hb::FrameType::kReply, 9, 0, 0), Parcel(), {}, {}));
    save("wire", "acquire-reply", control(hb::frameHeader(hb::FrameType::kAcquireReply, 4, 1, 0)));
}

void transportSeeds() {
    wireRuleSeeds("transport", true);
    const uint8_t harness = tp::kHarnessHello;
    // The session leaves out its own HELLO because the control byte asks the target to send it;
    // the next seed runs the same frames over a call connection.
    Bytes s = session(false);
    s.push_back(harness);
    save("transport", "session-control", s);
    s = session(false);
    s.push_back(harness | tp::kCallRole);
    save("transport", "session-call", s);
    s = session(true);
    append(&s, control(hb::frameHeader(hb::FrameType::kGoodbye, 0, 0, 0)));
    // No control bits: the stream already starts with the peer's HELLO, and a second one from the
    // target would come before it.
    s.push_back(0);
    save("transport", "own-hello-goodbye", s);
    // A binder of a third process, which the transport must acquire from its owner.
    s = echoCall(1, hb::kContextObject, tp::kEchoBinders,
                 {{hb::BinderRecord::kObject, 0x0000000100000001ull, 3}});
    s.push_back(harness);
    save("transport", "third-party-binder", s);
    // Releases more than the peer holds: the peer is cut off.
    s = echoCall(1, hb::kContextObject, tp::kGiveEcho, {});
    append(&s, control(hb::frameHeader(hb::FrameType::kRelease, 0, tp::kEchoObject, 2)));
    s.push_back(harness);
    save("transport", "over-release", s);
    // The echo passed on to a third process, as a holder tells the owner, weakly and then
    // strongly (held for the grantee); then a grant of an object the peer was never handed,
    // which cuts it off.
    s = echoCall(1, hb::kContextObject, tp::kGiveEcho, {});
    append(&s, control(hb::grantFrame(2, tp::kEchoObject, 0x0000000200000002ull)));
    append(&s, control(hb::grantFrame(3, tp::kEchoObject, 0x0000000200000002ull, true)));
    append(&s, control(hb::grantFrame(4, 0x1234, 0x0000000200000002ull)));
    s.push_back(harness);
    save("transport", "grant", s);
    // Naming the echo before it was handed: the acquisition is refused, the call cuts off.
    s = control(hb::frameHeader(hb::FrameType::kAcquire, 1, tp::kEchoObject, 0));
    append(&s, echoCall(2, tp::kEchoObject, tp::kEchoData, {}));
    s.push_back(harness);
    save("transport", "not-handed", s);
    // An answer nobody asked for.
    s = control(hb::frameHeader(hb::FrameType::kReply, 77, 0, 0));
    s.push_back(harness);
    save("transport", "unasked-reply", s);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_corpus DIR\n");
        return 2;
    }
    // The root is made before any seed, as save adds just one level below it. The directory above
    // DIR must exist already.
    gRoot = argv[1];
    ::mkdir(gRoot.c_str(), 0755);
    parcelSeeds();
    clientSeeds();
    requestSeeds();
    wireSeeds();
    transportSeeds();
    return gFailures == 0 ? 0 : 1;
}
