// The Java bridge's functions that the rest of the library calls.
#pragma once

#include <jni.h>

#include <gui/IGraphicBufferProducer.h>
#include <utils/RefBase.h>

#include "VTClient.h"

// The Java VM, saved at load; events are delivered only once it is known.
extern JavaVM* g_vm;
// The provider class and VTSource$Resolution, as global references; null until bound.
extern jclass g_ImsProvider;
extern jclass g_VTSourceSensorInfo;

// Binds the provider's classes, event method and fields (type 4 only, once), then makes sure
// that a client exists.
void native_init(JNIEnv* env, int type);
void native_deinit(JNIEnv* env, int type);

// The Java bridge's client handle: makes a client through the factory while there is none, and
// hands the caller a strong reference to the one it made sure of.
android::sp<VTService::VTClient> getVTClient();

// Delivers one service event to postEventFromNative. The strings are NUL-terminated UTF-8;
// the producer may be null. Message 8002 also drops the client handle.
void notify(int id, int msg, int arg1, int arg2, int arg3, const char* str1, const char* str2,
            const android::sp<android::IGraphicBufferProducer>& producer);
