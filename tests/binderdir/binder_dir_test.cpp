// The binder folder: which one a process uses, which ones it refuses and what it says then.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <csignal>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "BinderDir.h"
#include "BinderEnv.h"

using android::OK;
using android::PERMISSION_DENIED;
using android::hostbinder::binderDirFor;
using android::hostbinder::prepareBinderDir;

namespace {

// Checks the choice and the vetting of the binder folder at two levels. The first tests call
// binderDirFor and prepareBinderDir directly, with made-up paths and with real folders under a
// temporary root. The process tests then start the built programs with a chosen environment and
// look at their exit status, their stderr and what they left in the folder. The refusal wording is
// part of what is tested, including this remedy text, so a change to a message has to be made here
// too.
constexpr const char* kRemedy = "set HOST_BINDER_DIR to a folder of your own made with mkdir -m 700";

// A fresh folder from mkdtemp (mode 0700), removed with all it holds at the end.
class TempRoot {
public:
    TempRoot() {
        char templ[] = "/tmp/vtdir-XXXXXX";
        // mkdtemp replaces the X characters in templ with the name it made. On failure the path
        // stays empty, which is why each user of this class asserts that it isn't.
        if (::mkdtemp(templ) != nullptr) mPath = templ;
    }
    ~TempRoot() {
        std::error_code ignored;
        // The error_code overload doesn't report filesystem errors by throwing, which matters in a
        // destructor. remove_all deletes a symbolic link itself and doesn't follow it.
        if (!mPath.empty()) std::filesystem::remove_all(mPath, ignored);
    }
    const std::string& path() const { return mPath; }

private:
    std::string mPath;
};

// lstat looks at the entry itself and not at a link's target. The mask keeps the sticky, setuid
// and setgid bits along with the permissions, so 01777 stays distinct from 0777. A path that can't
// be examined gives 0.
mode_t modeOf(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Made owner-only first and then set to the exact mode. With a umask of 022, mkdir alone would
// turn 0770 into 0750 and the group-writable case would test nothing.
std::string folderWithMode(const std::string& root, mode_t mode) {
    const std::string dir = root + "/world";
    EXPECT_EQ(0, ::mkdir(dir.c_str(), 0700));
    EXPECT_EQ(0, ::chmod(dir.c_str(), mode));  // chmod, unlike mkdir, ignores the umask
    return dir;
}

TEST(BinderDir, GivenFolderFirstThenTheRuntimeFolderThenOnePerUser) {
    EXPECT_EQ("/w/b", binderDirFor("/w/b", "/run/user/7", 7));
    EXPECT_EQ("rel", binderDirFor("rel", nullptr, 7));
    // An empty HOST_BINDER_DIR counts as unset, so the choice falls through to the runtime folder.
    // The uid argument matters only in the last fallback, where 7 becomes part of the name under
    // /tmp.
    EXPECT_EQ("/run/user/7/hostbinder", binderDirFor("", "/run/user/7", 7));
    EXPECT_EQ("/run/user/7/hostbinder", binderDirFor(nullptr, "/run/user/7", 7));
    EXPECT_EQ("/tmp/hostbinder-7", binderDirFor(nullptr, "", 7));
    EXPECT_EQ("/tmp/hostbinder-7", binderDirFor(nullptr, "run/user/7", 7));  // not absolute
    EXPECT_EQ("/tmp/hostbinder-7", binderDirFor(nullptr, nullptr, 7));
}

TEST(BinderDir, OnlyAnOwnFolderThatNobodyElseCanWriteIsUsed) {
    struct Case {
        const char* what;
        std::function<std::string(const std::string& root)> make;  // the folder to check
        // Ownership by someone else is simulated by passing a different uid to the check, so the
        // test doesn't need the rights to change a folder's owner.
        bool asAnotherUser;
        std::string refusal;  // a text that the refusal must hold; empty: accepted
        mode_t mode = 0;      // the mode an accepted folder has afterwards
    };
    const uid_t me = geteuid();
    // Each row prepares its folder under a root of its own, so rows can reuse names such as world.
    // In the ownership row, a test run as uid 1000 passes 1001 and expects a message that gives
    // 1000 as the owner and 1001 as this user.
    const Case cases[] = {
            {"a fresh folder from mkdtemp", [](const std::string& r) { return r; }, false, "", 0700},
            {"a missing folder is made", [](const std::string& r) { return r + "/new"; }, false, "",
             0700},
            {"group and others may read", [](const std::string& r) { return folderWithMode(r, 0755); },
             false, "", 0755},
            {"group-writable", [](const std::string& r) { return folderWithMode(r, 0770); }, false,
             "it can be written by its group or by others (mode 0770); run chmod go-w "},
            {"writable by others only", [](const std::string& r) { return folderWithMode(r, 0702); },
             false, "(mode 0702)"},
            {"world-writable with the sticky bit",
             [](const std::string& r) { return folderWithMode(r, 01777); }, false, "(mode 1777)"},
            {"another user's", [](const std::string& r) { return r; }, true,
             "it belongs to uid " + std::to_string(me) + ", not to this user (uid " +
                     std::to_string(me + 1) + "); remove it, or "},
            {"a symbolic link to a good folder",
             [](const std::string& r) {
                 // The link points to its own parent, a folder that the first row accepts. A
                 // refusal can therefore only come from its being a link.
                 const std::string link = r + "/link";
                 EXPECT_EQ(0, ::symlink(r.c_str(), link.c_str()));
                 return link;
             },
             false, "it is a symbolic link"},
            {"a file",
             [](const std::string& r) {
                 const std::string file = r + "/file";
                 std::FILE* f = std::fopen(file.c_str(), "w");
                 EXPECT_NE(nullptr, f);
                 if (f != nullptr) std::fclose(f);
                 return file;
             },
             false, "it is not a folder"},
            {"a folder whose parent is missing",
             [](const std::string& r) { return r + "/no/such"; }, false,
             "cannot make it (No such file or directory)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared inside the loop, so the folder and its contents are gone before the next case
        // starts.
        TempRoot root;
        ASSERT_FALSE(root.path().empty());
        const std::string dir = c.make(root.path());
        std::string why;
        const android::status_t status = prepareBinderDir(dir, c.asAnotherUser ? me + 1 : me, &why);
        if (c.refusal.empty()) {
            EXPECT_EQ(OK, status) << why;
            struct stat st;
            ASSERT_EQ(0, ::lstat(dir.c_str(), &st));
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(me, st.st_uid);
            // An accepted folder keeps the mode it had: 0755 is still 0755 afterwards, while a
            // folder made by the call gets 0700.
            EXPECT_EQ(c.mode, modeOf(dir));
        } else {
            EXPECT_EQ(PERMISSION_DENIED, status);
            // rfind with position 0 can match only at the start of the text, so this is a prefix
            // test.
            EXPECT_EQ(0u, why.rfind(dir + ": ", 0)) << why;  // names the folder first
            EXPECT_NE(std::string::npos, why.find(c.refusal)) << why;
            EXPECT_NE(std::string::npos, why.find(kRemedy)) << why;
        }
    }
}

// What a process does with a refused folder: it ends with the fatal line and plants nothing.
void expectRefusedBy(const std::string& binary, const std::map<std::string, std::string>& env,
                     const std::string& dir, const std::string& refusal) {
    SCOPED_TRACE(binary);
    vttest::ChildProcess child;
    // The assertions in this helper leave only the helper when they fail, so the calling test
    // carries on with its next binary.
    ASSERT_TRUE(child.start({vttest::buildPath("bin/" + binary)}, env));
    // An empty result means the process was still running after 20 seconds, which is the sign that
    // it accepted the folder.
    const std::optional<int> status = child.wait(std::chrono::seconds(20));
    ASSERT_TRUE(status.has_value()) << binary << " went on with a refused folder";
    // A non-zero exit code and death by a signal, as from an abort, both count as refusal. Only a
    // clean exit with 0 fails here.
    EXPECT_FALSE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    const std::string err = child.stderrText();
    EXPECT_NE(std::string::npos, err.find("refusing the binder folder " + dir + ": " + refusal))
            << err;
    // The folder has to exist and be empty before the start, otherwise this check says nothing
    // about the process.
    EXPECT_TRUE(std::filesystem::is_empty(dir)) << "a socket was made in " << dir;
}

TEST(BinderDirProcess, EveryProcessRefusesAWritableFolderAndNamesTheFix) {
    ::unsetenv("XDG_RUNTIME_DIR");
    TempRoot root;
    ASSERT_FALSE(root.path().empty());
    const std::string dir = folderWithMode(root.path(), 0777);
    // The manager and the service are each started alone against the same folder. It can be reused
    // because the first run must leave it empty.
    for (const char* binary : {"servicemanager", "vt-service"}) {
        expectRefusedBy(binary, {{"HOST_BINDER_DIR", dir}}, dir,
                        "it can be written by its group or by others (mode 0777); run chmod go-w " +
                                dir + ", or " + kRemedy);
    }
}

// HOST_BINDER_DIR takes precedence over the runtime folder, so it is cleared first to let the
// default be chosen. One path is then tried in two states: present with an open mode, and absent.
TEST(BinderDirProcess, DefaultFolderLivesInTheRuntimeFolderAndIsCheckedWhenItExists) {
    ::unsetenv("HOST_BINDER_DIR");
    TempRoot root;
    ASSERT_FALSE(root.path().empty());
    const std::string dir = root.path() + "/hostbinder";
    const std::map<std::string, std::string> env = {{"XDG_RUNTIME_DIR", root.path()}};

    // Made by someone else first, and left open to all.
    ASSERT_EQ(0, ::mkdir(dir.c_str(), 0700));
    // Widened with chmod because the umask would strip write bits from a mode given to mkdir.
    ASSERT_EQ(0, ::chmod(dir.c_str(), 0777));
    expectRefusedBy("servicemanager", env, dir, "it can be written by its group or by others");

    // Absent: made owner-only, and served from.
    ASSERT_EQ(0, ::rmdir(dir.c_str()));
    // The rmdir just before succeeds only on an empty folder, so the manager starts with no folder
    // at all and has to make it.
    vttest::ChildProcess sm;
    ASSERT_TRUE(sm.start({vttest::buildPath("bin/servicemanager")}, env));
    const std::string socket = dir + "/servicemanager";
    // The socket appears some time after the process starts, so the test polls for it. Once it
    // exists, the folder does too and its mode can be read.
    EXPECT_TRUE(vttest::waitFor([&] { return std::filesystem::exists(socket); })) << sm.stderrText();
    EXPECT_EQ(0700u, modeOf(dir));
    sm.kill(SIGTERM);
    // Only the fact that it ended within the limit is checked, not its exit status. Waiting here
    // also keeps the manager from using the folder while root removes it.
    EXPECT_TRUE(sm.wait(std::chrono::seconds(20)).has_value());
}

}  // namespace
