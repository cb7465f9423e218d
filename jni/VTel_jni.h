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

// Makes sure that the Java bridge holds a client handle: makes one through the factory while
// there is none. Exported with no result, as callers outside the library declare it.
void getVTClient();

// The same for the library's own callers, handing back a strong reference to the client made
// sure of, so that a concurrent reset cannot free it under the caller. A thread that delivers an
// event, while another thread makes the client, gets a client of its own at once instead (see
// VTel_jni.cpp). Not exported.
__attribute__((visibility("hidden"))) android::sp<VTService::VTClient> ensureVTClient();

// Delivers one service event to postEventFromNative. The strings are NUL-terminated UTF-8;
// the producer may be null. Message 8002 also drops the client handle. It calls into Java: no
// lock of the service client may be held around it.
void notify(int id, int msg, int arg1, int arg2, int arg3, const char* str1, const char* str2,
            const android::sp<android::IGraphicBufferProducer>& producer)
        EXCLUDES(VTService::VTClient::mLock, VTService::gVTClientRefLock);
