// Host gui: a surface, the native side of android.view.Surface, built on a buffer producer.
#pragma once

#include <gui/IGraphicBufferProducer.h>
#include <utils/RefBase.h>

namespace android {

class Surface : public virtual RefBase {
public:
    explicit Surface(const sp<IGraphicBufferProducer>& bufferProducer, bool controlledByApp = false);

    static bool isValid(const sp<Surface>& surface) { return surface != nullptr; }

    sp<IGraphicBufferProducer> getIGraphicBufferProducer() const;

protected:
    ~Surface() override;

private:
    const sp<IGraphicBufferProducer> mGraphicBufferProducer;
};

}  // namespace android
