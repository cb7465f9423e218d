// Both interfaces: binder to interface, the default implementation, the unserved service stub.
#include <gtest/gtest.h>

#include "ProtocolTestSupport.h"

namespace vtproto {
namespace {

using ::testing::StrictMock;
using VTService::BnVTService;
using VTService::BpVTClient;
using VTService::BpVTService;
using VTService::IVTClient;
using VTService::IVTService;

TEST(AsInterfaceTest, NullBinderGivesNull) {
    EXPECT_EQ(IVTClient::asInterface(nullptr), nullptr);
    EXPECT_EQ(IVTService::asInterface(nullptr), nullptr);
}

TEST(AsInterfaceTest, LocalObjectOfTheInterfaceIsUsedDirectly) {
    sp<RecordingClient> client = new RecordingClient;
    sp<StrictMock<MockVTService<BnVTService>>> service = new StrictMock<MockVTService<BnVTService>>;
    EXPECT_EQ(IVTClient::asInterface(IInterface::asBinder(client)).get(), client.get());
    EXPECT_EQ(IVTService::asInterface(IInterface::asBinder(service)).get(), service.get());

    // A local object of the other interface does not answer for this one.
    sp<IVTService> crossed = IVTService::asInterface(IInterface::asBinder(client));
    EXPECT_NE(dynamic_cast<BpVTService*>(crossed.get()), nullptr);
    EXPECT_EQ(IInterface::asBinder(crossed), IInterface::asBinder(client));
}

TEST(AsInterfaceTest, OtherBinderGetsANewProxyEachTime) {
    sp<RecordingBinder> peer = new RecordingBinder;
    sp<IVTService> s1 = IVTService::asInterface(peer), s2 = IVTService::asInterface(peer);
    sp<IVTClient> c1 = IVTClient::asInterface(peer), c2 = IVTClient::asInterface(peer);
    EXPECT_NE(dynamic_cast<BpVTService*>(s1.get()), nullptr);
    EXPECT_NE(dynamic_cast<BpVTClient*>(c1.get()), nullptr);
    EXPECT_NE(s1.get(), s2.get());
    EXPECT_NE(c1.get(), c2.get());
    // A proxy's binder is the peer it was built on.
    for (const sp<IBinder>& b : {IInterface::asBinder(s1), IInterface::asBinder(s2),
                                 IInterface::asBinder(c1), IInterface::asBinder(c2)}) {
        EXPECT_EQ(b, sp<IBinder>(peer));
    }
}

// The service stub serves nothing itself: every code gets the platform's answer and no
// operation runs (the strict mock fails on any call).
TEST(ServiceStubTest, EveryCodeGoesToTheBinderBase) {
    sp<StrictMock<MockVTService<BnVTService>>> service = new StrictMock<MockVTService<BnVTService>>;
    sp<android::BBinder> plain = new android::BBinder;
    for (uint32_t code = IVTService::SETUP_VTSERVICE; code <= IVTService::TAG_SOCKET_WITH_UID + 1;
         ++code) {
        SCOPED_TRACE(code);
        Parcel data, plainData, reply, plainReply;
        (void)data.writeInterfaceToken(IVTService::descriptor);
        (void)data.writeInt32(1);
        (void)plainData.writeInterfaceToken(IVTService::descriptor);
        (void)plainData.writeInt32(1);
        const status_t expected = plain->transact(code, plainData, &plainReply, 0);
        EXPECT_NE(expected, android::NO_ERROR);
        EXPECT_EQ(service->transact(code, data, &reply, 0), expected);
        EXPECT_EQ(reply.dataSize(), plainReply.dataSize());
    }
    Parcel data, reply;
    ASSERT_EQ(service->transact(IBinder::INTERFACE_TRANSACTION, data, &reply, 0), android::NO_ERROR);
    EXPECT_EQ(String8(reply.readString16()), String8("android.hardware.IVTService"));
}

// Default implementations that count their deletions. They are owned by a unique_ptr and
// never by sp; libutils frees the reference counts of such an object on delete only when its
// lifetime is weak, so they ask for that to keep leak checks clean.
class DefaultClient : public IVTClient {
public:
    explicit DefaultClient(int* deletions) : mDeletions(deletions) {
        extendObjectLifetime(OBJECT_LIFETIME_WEAK);
    }
    ~DefaultClient() override { ++*mDeletions; }
    void notifyCallback(int, int, int, int, int, const String8&, const String8&,
                        const sp<IGraphicBufferProducer>&) override {}

protected:
    IBinder* onAsBinder() override { return nullptr; }

private:
    int* mDeletions;
};

class DefaultService : public MockVTService<IVTService> {
public:
    explicit DefaultService(int* deletions) : mDeletions(deletions) {
        extendObjectLifetime(OBJECT_LIFETIME_WEAK);
    }
    ~DefaultService() override { ++*mDeletions; }

protected:
    IBinder* onAsBinder() override { return nullptr; }

private:
    int* mDeletions;
};

template <typename Interface, typename Impl>
void checkDefaultImpl() {
    int deletions = 0;
    EXPECT_FALSE(Interface::setDefaultImpl(nullptr));
    EXPECT_EQ(Interface::getDefaultImpl(), nullptr);

    Impl* first = new Impl(&deletions);
    EXPECT_TRUE(Interface::setDefaultImpl(std::unique_ptr<Interface>(first)));
    EXPECT_EQ(Interface::getDefaultImpl().get(), first);

    EXPECT_FALSE(Interface::setDefaultImpl(nullptr));  // keeps the present default
    EXPECT_EQ(Interface::getDefaultImpl().get(), first);
    EXPECT_EQ(deletions, 0);

    Impl* second = new Impl(&deletions);
    EXPECT_TRUE(Interface::setDefaultImpl(std::unique_ptr<Interface>(second)));
    EXPECT_EQ(Interface::getDefaultImpl().get(), second);
    EXPECT_EQ(deletions, 1) << "the replaced default is deleted";

    Interface::default_impl.reset();
    EXPECT_EQ(deletions, 2);
}

TEST(DefaultImplTest, ClientDefaultIsReplacedAndDeleted) {
    checkDefaultImpl<IVTClient, DefaultClient>();
}

TEST(DefaultImplTest, ServiceDefaultIsReplacedAndDeleted) {
    checkDefaultImpl<IVTService, DefaultService>();
}

}  // namespace
}  // namespace vtproto
