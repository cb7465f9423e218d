// vt-service: the reference VT service.
//
// Registers itself under a name (default "media.VTS"), records every request it receives as
// one JSON line on stdout, and takes its script from stdin, one JSON command per line: the
// status to reply per request code, events to send to registered clients, a list of the
// clients, a crash or a clean quit.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <string>

#include <binder/IServiceManager.h>
#include <binder/ProcessState.h>
#include <utils/String16.h>

#include "BinderPool.h"
#include "RecordWriter.h"
#include "Registration.h"
#include "ReferenceService.h"
#include "RequestDecoder.h"

using android::defaultServiceManager;
using android::OK;
using android::ProcessState;
using android::sp;
using android::status_t;
using android::String16;
using nlohmann::json;
using vtservice::Record;

namespace {

// A command line that cannot be carried out as written.
struct BadCommand {
    // Becomes the "message" of an error record. main catches it for each line, so a bad command
    // does not end the service.
    std::string message;
};

// Gives the fallback only when the key is absent; a present value of the wrong type, null
// included, throws.
int32_t intField(const json& cmd, const char* key, int32_t fallback) {
    auto it = cmd.find(key);
    if (it == cmd.end()) return fallback;
    if (!it->is_number_integer()) throw BadCommand{std::string("\"") + key + "\" must be an integer"};
    // The JSON library keeps large positive numbers as uint64, and converting those to int64 could
    // wrap: 18446744073709551611 would turn into -5 and pass the range check. They are caught here
    // while still unsigned.
    const bool tooBig = it->is_number_unsigned() &&
                        it->get<uint64_t>() > uint64_t(std::numeric_limits<int32_t>::max());
    const int64_t v = tooBig ? 0 : it->get<int64_t>();
    if (tooBig || v < std::numeric_limits<int32_t>::min() ||
        v > std::numeric_limits<int32_t>::max()) {
        throw BadCommand{std::string("\"") + key + "\" is out of the int32 range"};
    }
    return int32_t(v);
}

bool boolField(const json& cmd, const char* key, bool fallback) {
    auto it = cmd.find(key);
    if (it == cmd.end()) return fallback;
    if (!it->is_boolean()) throw BadCommand{std::string("\"") + key + "\" must be true or false"};
    return it->get<bool>();
}

// Like intField, falls back only for an absent key and throws for a value that is not a string.
std::string stringField(const json& cmd, const char* key, const std::string& fallback) {
    auto it = cmd.find(key);
    if (it == cmd.end()) return fallback;
    if (!it->is_string()) throw BadCommand{std::string("\"") + key + "\" must be a string"};
    return it->get<std::string>();
}

// The event that a command describes; every field may be left out.
vtservice::Event eventOf(const json& cmd) {
    vtservice::Event event;
    event.id = intField(cmd, "id", 0);
    event.msg = intField(cmd, "msg", 0);
    event.arg1 = intField(cmd, "arg1", 0);
    event.arg2 = intField(cmd, "arg2", 0);
    event.arg3 = intField(cmd, "arg3", 0);
    event.str1 = stringField(cmd, "str1", "");
    event.str2 = stringField(cmd, "str2", "");
    if (cmd.contains("producer") && !cmd["producer"].is_null()) {
        event.producer = stringField(cmd, "producer", "");
    }
    return event;
}

// Runs one command; false when the service is to exit.
bool runCommand(const json& cmd, vtservice::ReferenceService& service, vtservice::RecordWriter& out) {
    if (!cmd.is_object()) throw BadCommand{"a command is a JSON object"};
    auto it = cmd.find("cmd");
    if (it == cmd.end() || !it->is_string()) throw BadCommand{"missing \"cmd\""};
    const std::string name = it->get<std::string>();

    if (name == "status") {
        if (!cmd.contains("value")) throw BadCommand{"missing \"value\""};
        const int32_t value = intField(cmd, "value", 0);
        const bool empty = boolField(cmd, "empty", false);
        const std::string code = stringField(cmd, "name", "");
        if (code == "*") {
            service.setAllStatuses(value, empty);
        } else if (uint32_t c = vtservice::codeForName(code); c != 0) {
            service.setStatus(c, value, empty);
        } else {
            throw BadCommand{"unknown transaction name \"" + code + "\""};
        }
        out.write({{"event", "reply"}, {"cmd", name}, {"ok", true}, {"name", code}, {"value", value},
                   {"empty", empty}});
        return true;
    }
    if (name == "delay") {
        if (!cmd.contains("ms")) throw BadCommand{"missing \"ms\""};
        const int32_t ms = intField(cmd, "ms", 0);
        if (ms < 0 || ms > 600000) throw BadCommand{"\"ms\" must be 0 to 600000"};
        const std::string code = stringField(cmd, "name", "");
        if (code == "*") {
            service.setAllDelays(ms);
        } else if (uint32_t c = vtservice::codeForName(code); c != 0) {
            service.setDelay(c, ms);
        } else {
            throw BadCommand{"unknown transaction name \"" + code + "\""};
        }
        out.write({{"event", "reply"}, {"cmd", name}, {"ok", true}, {"name", code}, {"ms", ms}});
        return true;
    }
    if (name == "crash-on") {
        const bool off = boolField(cmd, "off", false);
        const std::string code = stringField(cmd, "name", "");
        const uint32_t c = vtservice::codeForName(code);
        if (!off && c == 0) throw BadCommand{"unknown transaction name \"" + code + "\""};
        service.setCrashOn(off ? 0 : c);
        out.write({{"event", "reply"}, {"cmd", name}, {"ok", true}, {"name", off ? "" : code}});
        return true;
    }
    if (name == "setup-event") {
        const std::string from = stringField(cmd, "from", "setup");
        if (from != "setup" && from != "other") throw BadCommand{"\"from\" must be \"setup\" or \"other\""};
        if (boolField(cmd, "off", false)) {
            service.setSetupEvent(std::nullopt);
        } else {
            service.setSetupEvent(eventOf(cmd), from == "other");
        }
        out.write({{"event", "reply"}, {"cmd", name}, {"ok", true}});
        return true;
    }
    if (name == "event") {
        vtservice::Event event = eventOf(cmd);
        const std::string to = stringField(cmd, "to", "newest");
        if (to != "newest" && to != "all") throw BadCommand{"\"to\" must be \"all\" or absent"};
        out.write(service.sendEvent(event, to == "all"));
        return true;
    }
    if (name == "clients") {
        out.write(service.listClients());
        return true;
    }
    if (name == "crash") {
        // Die the way a crashing service does: no reply, no clean-up, no unregistering.
        raise(SIGKILL);
        _exit(137);
    }
    if (name == "quit") {
        out.write({{"event", "reply"}, {"cmd", name}, {"ok", true}});
        return false;
    }
    throw BadCommand{"unknown command \"" + name + "\""};
}

void usage(FILE* to) {
    std::fputs(
            "usage: vt-service [--name NAME]\n"
            "\n"
            "Registers NAME (default media.VTS) with the service manager of the binder folder\n"
            "(HOST_BINDER_DIR, else $XDG_RUNTIME_DIR/hostbinder, else /tmp/hostbinder-UID), which\n"
            "must run first (servicemanager, beside this program). Writes one JSON object per line\n"
            "on stdout: ready, a transaction record per request it receives, and a reply or an\n"
            "error per command. Reads one JSON command per line on stdin:\n"
            "\n"
            "  {\"cmd\":\"status\",\"name\":\"SET_CAMERA\",\"value\":-5}\n"
            "      the status to reply to that request from now on (\"name\":\"*\" for every one);\n"
            "      \"empty\":true replies with no status word at all\n"
            "  {\"cmd\":\"delay\",\"name\":\"SET_CAMERA\",\"ms\":200}\n"
            "      waits that long before replying to that request (\"*\" for every one; 0 ends it)\n"
            "  {\"cmd\":\"crash-on\",\"name\":\"SETUP_VTSERVICE\"}\n"
            "      dies by SIGKILL when that request next arrives, before replying (after its\n"
            "      registration event, if any); {\"cmd\":\"crash-on\",\"off\":true} ends it\n"
            "  {\"cmd\":\"event\",\"id\":7,\"msg\":100,\"arg1\":1,\"arg2\":2,\"arg3\":3,\"str1\":\"a\",\n"
            "   \"str2\":\"b\",\"producer\":\"peer-display\",\"to\":\"all\"}\n"
            "      an event to the newest registered client (to every one with \"to\":\"all\");\n"
            "      \"producer\" adds a buffer producer of that name; every field may be left out\n"
            "  {\"cmd\":\"setup-event\",\"id\":7,\"msg\":100,...}\n"
            "      the same event to each client that registers from now on, sent from within its\n"
            "      registration before the reply, its status in the SETUP_VTSERVICE record as\n"
            "      \"setup_event_status\" ({\"cmd\":\"setup-event\",\"off\":true} ends it); with\n"
            "      \"from\":\"other\" it is sent from another thread while the registration waits\n"
            "      for it to be delivered\n"
            "  {\"cmd\":\"clients\"}     the registered clients\n"
            "  {\"cmd\":\"crash\"}       dies at once by SIGKILL, as a crashing service does\n"
            "  {\"cmd\":\"quit\"}        replies, then exits with status 0\n"
            "\n"
            "Exit status: 0 after quit or the end of stdin, 1 when the name cannot be registered,\n"
            "2 for a bad argument.\n",
            to);
}

// The binder folder that this process's binder uses, by the same rule (for messages only).
std::string binderFolder() {
    const char* given = std::getenv("HOST_BINDER_DIR");
    // An empty variable counts as unset.
    if (given != nullptr && given[0] != '\0') return given;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // Only an absolute path is accepted; a relative one falls through to the folder in /tmp.
    if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/hostbinder";
    return "/tmp/hostbinder-" + std::to_string(geteuid());
}

// The folder of this program, where the build puts servicemanager too.
std::string ownFolder() {
    char path[4096];
    // readlink does not terminate the string, so the length it returns is what bounds the copy
    // below.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0) return ".";
    std::string p(path, size_t(n));
    const size_t slash = p.rfind('/');
    // The path /opt/vt/vt-service gives /opt/vt. Without a slash or a readable link the answer is
    // the current folder.
    return slash == std::string::npos ? "." : p.substr(0, slash);
}

// Why a registration failed, and what to do about it.
std::string registrationFailure(const std::string& serviceName, status_t err) {
    std::string text = "cannot register \"" + serviceName + "\": ";
    // Handled apart because the service manager did answer here, so the advice below to start one
    // would mislead.
    if (err == android::PERMISSION_DENIED) {
        // The service manager keeps a name for its first, living owner.
        return text + "another live process holds the name, status " + std::to_string(err);
    }
    const std::string dir = binderFolder();
    const std::string socket = dir + "/servicemanager";
    struct stat st;
    // Only picks the wording: a socket that exists may be left over from a service manager that
    // has died, while a missing one suggests that none ran in this folder.
    const bool present = ::stat(socket.c_str(), &st) == 0;
    text += "status " + std::to_string(err) +
            (err == android::DEAD_OBJECT ? " (DEAD_OBJECT)" : "") + " from the servicemanager of the binder folder " +
            dir + " (its socket " + socket + (present ? " is there but no live servicemanager answered" : " is missing") +
            "); start the servicemanager first, with the same HOST_BINDER_DIR: HOST_BINDER_DIR=" + dir +
            " " + ownFolder() + "/servicemanager &";
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    std::string serviceName = "media.VTS";
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            usage(stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--name") == 0 && i + 1 < argc) {
            serviceName = argv[++i];
        } else {
            std::fprintf(stderr, "vt-service: bad argument \"%s\"\n", argv[i]);
            usage(stderr);
            return 2;
        }
    }
    // A reader that goes away must not kill the service in the middle of a record.
    signal(SIGPIPE, SIG_IGN);

    vtservice::RecordWriter out;
    sp<vtservice::ReferenceService> service = new vtservice::ReferenceService(out);
    sp<vtservice::Registration> registration = new vtservice::Registration(serviceName, service);
    const status_t err = registration->registerOnce();
    if (err != OK) {
        out.write({{"event", "error"}, {"message", registrationFailure(serviceName, err)}});
        return 1;
    }
    vt::startBinderPoolForLife();
    out.write({{"event", "ready"}, {"name", serviceName}, {"pid", getpid()}});

    std::string line;
    while (std::getline(std::cin, line)) {
        bool keepGoing = true;
        try {
            keepGoing = runCommand(json::parse(line), *service, out);
        } catch (const json::exception& e) {
            out.write({{"event", "error"}, {"message", std::string("bad command line: ") + e.what()}});
        } catch (const BadCommand& e) {
            out.write({{"event", "error"}, {"message", e.message}});
        }
        if (!keepGoing) break;
    }
    // Binder threads are still serving: leave without running destructors under them.
    std::fflush(stdout);
    _exit(0);
}
