// The library loaded into a process and unloaded again, as a runtime does with a JNI library:
// its static objects are made at load in the order of its sources (the Java bridge's client
// handle and lock, the two interfaces' descriptors and default implementations, the service
// client's statics) and destroyed at unload in the reverse order, each once and each finding
// its object as load left it; and nothing of the library is left: no mapping, no thread, no
// file, no log line.
//
// The process has what an application process has before it loads the library (libbinder,
// libgui, the runtime, libutils, liblog); the library comes with dlopen. The order is seen
// through __cxa_atexit, through which each static with a destructor registers it as it is made:
// this program's definition takes the library's registrations, names each object from the
// library's symbol table, and hands the real one a wrapper that records the destruction.
#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <jni.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <utils/Mutex.h>
#include <utils/String16.h>
#include <utils/String8.h>

#include "LogCapture.h"

using ::testing::IsEmpty;

namespace {

struct Static {
    void (*destroy)(void*);
    void* object;
    std::string name;
    // What the object held just before its destructor ran was what load made of it: a lock
    // that could be taken, a descriptor with its text, an empty reference.
    bool foundAsMade = false;
};

std::mutex gLock;
bool gRecording = false;
std::vector<std::unique_ptr<Static>> gMade;  // the library's statics, as they registered
std::vector<Static*> gDestroyed;  // as their destructors ran

bool inLibrary(const void* p) {
    Dl_info info{};
    return dladdr(p, &info) != 0 && info.dli_fname != nullptr && info.dli_fname == std::string(VT_LIBRARY_PATH);
}

bool isLock(const std::string& name) {
    return name.find("Lock") != std::string::npos || name.find("lock") != std::string::npos;
}

bool endsWith(const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

void destroyRecorded(void* p) {
    auto* s = static_cast<Static*>(p);
    if (isLock(s->name)) {
        // A lock is destroyed only when nothing holds it.
        auto* mutex = static_cast<android::Mutex*>(s->object);
        if (mutex->tryLock() == 0) {
            s->foundAsMade = true;
            mutex->unlock();
        }
    } else if (endsWith(s->name, "::descriptor")) {
        const std::string text(android::String8(*static_cast<const android::String16*>(s->object)).c_str());
        s->foundAsMade = text == (s->name.find("IVTClient") != std::string::npos ? "android.hardware.IVTClient"
                                                                                : "android.hardware.IVTService");
    } else {
        // The others are smart pointers (one pointer each), null when empty.
        s->foundAsMade = *static_cast<void* const*>(s->object) == nullptr;
    }
    {
        std::lock_guard<std::mutex> hold(gLock);
        gDestroyed.push_back(s);
    }
    s->destroy(s->object);
}

}  // namespace

extern "C" int __cxa_atexit(void (*destroy)(void*), void* object, void* dso) {
    using Real = int (*)(void (*)(void*), void*, void*);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "__cxa_atexit"));
    bool ours = false;
    {
        std::lock_guard<std::mutex> hold(gLock);
        ours = gRecording && object != nullptr && inLibrary(object);
    }
    if (!ours) return real(destroy, object, dso);
    auto* s = new Static{destroy, object, "", false};
    {
        std::lock_guard<std::mutex> hold(gLock);
        gMade.emplace_back(s);
    }
    return real(&destroyRecorded, s, dso);
}

namespace {

// The data symbols of an ELF file's symbol table, by their offset in the file's address space.
std::map<uintptr_t, std::string> dataSymbols(const std::string& path) {
    std::map<uintptr_t, std::string> out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    struct stat st {};
    ::fstat(fd, &st);
    void* map = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) return out;
    const auto* base = static_cast<const unsigned char*>(map);
    const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(base);
    const auto* sections = reinterpret_cast<const Elf64_Shdr*>(base + eh->e_shoff);
    for (int i = 0; i < eh->e_shnum; ++i) {
        if (sections[i].sh_type != SHT_SYMTAB) continue;
        const Elf64_Shdr& strtab = sections[sections[i].sh_link];
        const auto* syms = reinterpret_cast<const Elf64_Sym*>(base + sections[i].sh_offset);
        for (size_t k = 0; k < sections[i].sh_size / sizeof(Elf64_Sym); ++k) {
            if (ELF64_ST_TYPE(syms[k].st_info) != STT_OBJECT || syms[k].st_value == 0) continue;
            const char* mangled = reinterpret_cast<const char*>(base + strtab.sh_offset + syms[k].st_name);
            int status = 0;
            char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
            std::string name = status == 0 ? demangled : mangled;
            std::free(demangled);
            // Whether a static is file-local or hidden is no part of its order.
            const std::string local = "(anonymous namespace)::";
            if (name.rfind(local, 0) == 0) name.erase(0, local.size());
            out[syms[k].st_value] = name;
        }
    }
    ::munmap(map, size_t(st.st_size));
    return out;
}

size_t entries(const char* dir) {
    size_t n = 0;
    if (DIR* d = ::opendir(dir)) {
        while (::readdir(d) != nullptr) ++n;
        ::closedir(d);
    }
    return n;
}

bool mapped(const std::string& path) {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        if (line.find(path) != std::string::npos) return true;
    }
    return false;
}

// The library's statics named in the order in which they must be made; the others (the leaf
// locks beside them) may come anywhere between.
const std::vector<std::string> kOrder = {
        "g_client",
        "g_client_lock",
        "VTService::IVTClient::descriptor",
        "VTService::IVTClient::default_impl",
        "VTService::IVTService::descriptor",
        "VTService::IVTService::default_impl",
        "VTService::gVTClient",
        "VTService::VTClient::mVTService",
        "VTService::VTClient::mLock",
        "VTService::VTClient::mDeathNotifier",
};

std::vector<std::string> names(const std::vector<Static*>& statics) {
    std::vector<std::string> out;
    for (const Static* s : statics) out.push_back(s->name);
    return out;
}

// `all` with only the names of kOrder, in their order there.
std::vector<std::string> named(const std::vector<std::string>& all) {
    std::vector<std::string> out;
    for (const auto& n : all) {
        if (std::find(kOrder.begin(), kOrder.end(), n) != kOrder.end()) out.push_back(n);
    }
    return out;
}

jint JNICALL detachedGetEnv(JavaVM*, void** env, jint) {
    *env = nullptr;
    return JNI_EDETACHED;
}

TEST(LibraryLoad, StaticsAreMadeInSourceOrderAndDestroyedInReverseAndNothingIsLeft) {
    const std::string path = VT_LIBRARY_PATH;
    ASSERT_FALSE(mapped(path));
    const size_t threadsBefore = entries("/proc/self/task");
    const size_t filesBefore = entries("/proc/self/fd");
    vttest::LogCapture::instance().clear();

    {
        std::lock_guard<std::mutex> hold(gLock);
        gRecording = true;
    }
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    {
        std::lock_guard<std::mutex> hold(gLock);
        gRecording = false;
    }
    ASSERT_NE(lib, nullptr) << dlerror();

    // Load made the statics, and nothing else: no thread, no file, no log line.
    EXPECT_EQ(entries("/proc/self/task"), threadsBefore);
    EXPECT_EQ(entries("/proc/self/fd"), filesBefore);
    EXPECT_THAT(vttest::LogCapture::instance().lines(), IsEmpty());
    Dl_info info{};
    ASSERT_NE(dladdr(dlsym(lib, "JNI_OnLoad"), &info), 0);
    const auto symbols = dataSymbols(path);
    std::vector<Static*> madeStatics;
    for (const auto& s : gMade) {
        madeStatics.push_back(s.get());
        auto it = symbols.find(uintptr_t(s->object) - uintptr_t(info.dli_fbase));
        s->name = it != symbols.end() ? it->second : "<unnamed>";
    }
    const std::vector<std::string> made = names(madeStatics);
    EXPECT_EQ(named(made), kOrder) << ::testing::PrintToString(made);
    EXPECT_EQ(std::count(made.begin(), made.end(), "<unnamed>"), 0) << ::testing::PrintToString(made);
    // The exported globals, empty.
    for (const char* global : {"g_vm", "g_ImsProvider", "g_VTSourceSensorInfo"}) {
        SCOPED_TRACE(global);
        void* const* p = static_cast<void* const*>(dlsym(lib, global));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(*p, nullptr);
    }

    // The runtime's first call: JNI_OnLoad keeps the VM even when it finds no environment.
    JNIInvokeInterface_ invoke{};
    invoke.GetEnv = detachedGetEnv;
    JavaVM vm{};
    vm.functions = &invoke;
    auto onLoad = reinterpret_cast<jint (*)(JavaVM*, void*)>(dlsym(lib, "JNI_OnLoad"));
    EXPECT_EQ(onLoad(&vm, nullptr), -1);
    EXPECT_EQ(*static_cast<JavaVM**>(dlsym(lib, "g_vm")), &vm);

    // Unload: every static destroyed once, in the reverse order, each lock free and each
    // reference empty when its turn comes; then nothing of the library is mapped.
    ASSERT_EQ(dlclose(lib), 0);
    std::vector<std::string> reversed = made;
    std::reverse(reversed.begin(), reversed.end());
    EXPECT_EQ(names(gDestroyed), reversed);
    for (const Static* s : gDestroyed) {
        EXPECT_TRUE(s->foundAsMade) << s->name << " was not as load made it when it was destroyed";
    }
    EXPECT_EQ(dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
    EXPECT_FALSE(mapped(path));
    EXPECT_EQ(entries("/proc/self/task"), threadsBefore);
    EXPECT_EQ(entries("/proc/self/fd"), filesBefore);
}

}  // namespace

int main(int argc, char** argv) {
    vttest::LogCapture::install();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
