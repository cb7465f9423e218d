// A surface is only its producer on the host: nothing draws into it.

#include <gui/Surface.h>

namespace android {

Surface::Surface(const sp<IGraphicBufferProducer>& bufferProducer, bool /*controlledByApp*/)
    : mGraphicBufferProducer(bufferProducer) {}

Surface::~Surface() = default;

sp<IGraphicBufferProducer> Surface::getIGraphicBufferProducer() const {
    return mGraphicBufferProducer;
}

}  // namespace android
