/* artvm: starts Debian's ART 11 through JNI_CreateJavaVM and calls MAIN_CLASS.main(args), as
 * Android's dalvikvm does (Debian does not package dalvikvm).
 * usage: artvm [VM options...] MAIN_CLASS [args...]   (every leading "-..." goes to the VM) */
#include <jni.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
    JavaVMOption options[128];
    int n = 0, i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        if (n == 128) {
            fprintf(stderr, "artvm: more than 128 VM options\n");
            return 2;
        }
        options[n].optionString = argv[i];
        options[n].extraInfo = NULL;
        n++;
    }
    if (i >= argc) {
        fprintf(stderr, "usage: artvm [VM options...] MAIN_CLASS [args...]\n");
        return 2;
    }
    JavaVMInitArgs init = {JNI_VERSION_1_6, n, options, JNI_FALSE};
    JavaVM* vm = NULL;
    JNIEnv* env = NULL;
    if (JNI_CreateJavaVM(&vm, &env, &init) != JNI_OK) {
        fprintf(stderr, "artvm: JNI_CreateJavaVM failed\n");
        return 1;
    }
    char* name = strdup(argv[i++]);
    for (char* p = name; *p; p++) {
        if (*p == '.') *p = '/';
    }
    int status = 1;
    jclass main_class = (*env)->FindClass(env, name);
    jmethodID main_method = main_class == NULL ? NULL
            : (*env)->GetStaticMethodID(env, main_class, "main", "([Ljava/lang/String;)V");
    jclass string_class = (*env)->FindClass(env, "java/lang/String");
    jobjectArray args = main_method == NULL || string_class == NULL ? NULL
            : (*env)->NewObjectArray(env, argc - i, string_class, NULL);
    for (int k = 0; args != NULL && i + k < argc; k++) {
        jstring s = (*env)->NewStringUTF(env, argv[i + k]);
        if (s == NULL) break;
        (*env)->SetObjectArrayElement(env, args, k, s);
        (*env)->DeleteLocalRef(env, s);
    }
    if (args != NULL && !(*env)->ExceptionCheck(env)) {
        (*env)->CallStaticVoidMethod(env, main_class, main_method, args);
        status = 0;
    }
    if ((*env)->ExceptionCheck(env)) {
        (*env)->ExceptionDescribe(env);  /* an uncaught exception, as java reports it */
        status = 1;
    }
    free(name);
    /* DestroyJavaVM waits for the non-daemon threads, as java does at the end of main. */
    (*vm)->DetachCurrentThread(vm);
    (*vm)->DestroyJavaVM(vm);
    return status;
}
