// Host runtime: conversions between android.view.Surface and the native Surface.
#pragma once

#include <jni.h>

#include <gui/IGraphicBufferProducer.h>
#include <gui/Surface.h>

namespace android {

// The native surface of a Java Surface, or null when it has none (released, or not a Surface).
extern sp<Surface> android_view_Surface_getSurface(JNIEnv* env, jobject surfaceObj);

// A new local reference to a Java Surface on the producer; null for a null producer.
extern jobject android_view_Surface_createFromIGraphicBufferProducer(
        JNIEnv* env, const sp<IGraphicBufferProducer>& bufferProducer);

}  // namespace android
