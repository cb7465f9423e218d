// Host binder: the interface pattern (IInterface, BnInterface, BpInterface).
#pragma once

#include <memory>

#include <binder/Binder.h>
#include <utils/Unicode.h>

namespace android {

// Lets callers hold one interface type whether the object lives in this process or another. A stub
// (BnInterface) is both the interface and a local BBinder, while a proxy (BpInterface) is the
// interface plus a strong reference to the peer's binder. From binder to interface, interface_cast
// calls asInterface, which tries queryLocalInterface and wraps the binder in a proxy when that
// gives null. The way back is onAsBinder, which yields the binder behind either kind. The macros
// supply the parts that differ by interface.
class IInterface : public virtual RefBase {
public:
    IInterface();
    static sp<IBinder> asBinder(const IInterface*);
    static sp<IBinder> asBinder(const sp<IInterface>&);

protected:
    ~IInterface() override;
    // The pointer is borrowed: no reference is added, so a caller that keeps it must hold its own
    // sp.
    virtual IBinder* onAsBinder() = 0;
};

// The target is fixed at compile time: INTERFACE needs a static asInterface, which also decides
// what a null binder gives.
template <typename INTERFACE>
inline sp<INTERFACE> interface_cast(const sp<IBinder>& obj) {
    return INTERFACE::asInterface(obj);
}

// Both bases reach RefBase virtually, so a stub has a single reference count: an sp to it as a
// binder and an sp to it as the interface keep the same object alive.
template <typename INTERFACE>
class BnInterface : public INTERFACE, public BBinder {
public:
    sp<IInterface> queryLocalInterface(const String16& _descriptor) override;
    const String16& getInterfaceDescriptor() const override;

protected:
    typedef INTERFACE BaseInterface;
    IBinder* onAsBinder() override;
};

template <typename INTERFACE>
class BpInterface : public INTERFACE, public BpRefBase {
public:
    explicit BpInterface(const sp<IBinder>& remote);

protected:
    typedef INTERFACE BaseInterface;
    IBinder* onAsBinder() override;
};

// Returns the stub as its IInterface base, which asInterface turns back into INTERFACE with an
// unchecked static_cast. Only the equal descriptor justifies that cast, so two interfaces must not
// share one.
template <typename INTERFACE>
inline sp<IInterface> BnInterface<INTERFACE>::queryLocalInterface(const String16& _descriptor) {
    const String16& own = INTERFACE::descriptor;
    // The lengths count too, so a mere prefix does not match: "android.gui" against
    // "android.gui.IGraphicBufferProducer" compares as non-zero and leads to the null below.
    if (strzcmp16(_descriptor.string(), _descriptor.size(), own.string(), own.size()) == 0) {
        return this;
    }
    return nullptr;
}

template <typename INTERFACE>
inline const String16& BnInterface<INTERFACE>::getInterfaceDescriptor() const {
    // This override serves the functions of this name from both INTERFACE and BBinder. The
    // qualified call is not virtual; without the prefix it would call itself endlessly.
    return INTERFACE::getInterfaceDescriptor();
}

template <typename INTERFACE>
IBinder* BnInterface<INTERFACE>::onAsBinder() {
    return this;
}

template <typename INTERFACE>
inline BpInterface<INTERFACE>::BpInterface(const sp<IBinder>& remote) : BpRefBase(remote) {}

template <typename INTERFACE>
inline IBinder* BpInterface<INTERFACE>::onAsBinder() {
    return remote();
}

}  // namespace android

// What a hand-written interface I<NAME> declares and defines through these macros on a device:
// its descriptor, asInterface (the local object itself when the binder is ours, else a new
// Bp<NAME>), getInterfaceDescriptor, its constructor and destructor, and a default
// implementation that a proxy may fall back on.
#define DECLARE_META_INTERFACE(INTERFACE)                                                      \
public:                                                                                        \
    static const ::android::String16 descriptor;                                               \
    static ::android::sp<I##INTERFACE> asInterface(const ::android::sp<::android::IBinder>& obj); \
    virtual const ::android::String16& getInterfaceDescriptor() const;                         \
    I##INTERFACE();                                                                            \
    virtual ~I##INTERFACE();                                                                   \
    static bool setDefaultImpl(std::unique_ptr<I##INTERFACE> impl);                            \
    static const std::unique_ptr<I##INTERFACE>& getDefaultImpl();                              \
                                                                                               \
private:                                                                                       \
    static std::unique_ptr<I##INTERFACE> default_impl;                                         \
                                                                                               \
public:

// INTERFACE is given without its leading I: IMPLEMENT_META_INTERFACE(Foo, "x.IFoo") defines the
// members of IFoo and creates BpFoo, so BpFoo must be fully defined before the use. In asInterface
// the null test can follow the cast because static_cast keeps a null pointer null. The first
// non-null default implementation stays: a later one, or a null, makes setDefaultImpl return
// false, and a rejected object is destroyed with the parameter.
#define IMPLEMENT_META_INTERFACE(INTERFACE, NAME)                                              \
    const ::android::String16 I##INTERFACE::descriptor(NAME);                                  \
    const ::android::String16& I##INTERFACE::getInterfaceDescriptor() const {                  \
        return I##INTERFACE::descriptor;                                                       \
    }                                                                                          \
    ::android::sp<I##INTERFACE> I##INTERFACE::asInterface(                                     \
            const ::android::sp<::android::IBinder>& obj) {                                    \
        ::android::sp<I##INTERFACE> intr;                                                      \
        if (obj != nullptr) {                                                                  \
            intr = static_cast<I##INTERFACE*>(                                                 \
                    obj->queryLocalInterface(I##INTERFACE::descriptor).get());                 \
            if (intr == nullptr) intr = new Bp##INTERFACE(obj);                                \
        }                                                                                      \
        return intr;                                                                           \
    }                                                                                          \
    std::unique_ptr<I##INTERFACE> I##INTERFACE::default_impl;                                  \
    bool I##INTERFACE::setDefaultImpl(std::unique_ptr<I##INTERFACE> impl) {                    \
        if (default_impl != nullptr || impl == nullptr) return false;                          \
        default_impl = std::move(impl);                                                        \
        return true;                                                                           \
    }                                                                                          \
    const std::unique_ptr<I##INTERFACE>& I##INTERFACE::getDefaultImpl() {                      \
        return I##INTERFACE::default_impl;                                                     \
    }                                                                                          \
    I##INTERFACE::I##INTERFACE() {}                                                            \
    I##INTERFACE::~I##INTERFACE() {}

// In a stub's onTransact: a call whose token names another interface is refused.
#define CHECK_INTERFACE(interface, data, reply)                                                \
    do {                                                                                       \
        if (!(data).checkInterface(this)) return ::android::PERMISSION_DENIED;                 \
    } while (false)
