// vt-service: the reference VT service.
//
// Registers itself under a name (default "media.VTS"), records every request it receives as
// one JSON line on stdout, and takes its script from stdin, one JSON command per line: the
// status to reply per request code, events to send to registered clients, a list of the
// clients, a crash or a clean quit.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>
#include <string>

#include <binder/IServiceManager.h>
#include <binder/ProcessState.h>
#include <utils/String16.h>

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
    std::string message;
};

int32_t intField(const json& cmd, const char* key, int32_t fallback) {
    auto it = cmd.find(key);
    if (it == cmd.end()) return fallback;
    if (!it->is_number_integer()) throw BadCommand{std::string("\"") + key + "\" must be an integer"};
    const bool tooBig = it->is_number_unsigned() &&
                        it->get<uint64_t>() > uint64_t(std::numeric_limits<int32_t>::max());
    const int64_t v = tooBig ? 0 : it->get<int64_t>();
    if (tooBig || v < std::numeric_limits<int32_t>::min() ||
        v > std::numeric_limits<int32_t>::max()) {
        throw BadCommand{std::string("\"") + key + "\" is out of the int32 range"};
    }
    return int32_t(v);
}

std::string stringField(const json& cmd, const char* key, const std::string& fallback) {
    auto it = cmd.find(key);
    if (it == cmd.end()) return fallback;
    if (!it->is_string()) throw BadCommand{std::string("\"") + key + "\" must be a string"};
    return it->get<std::string>();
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
        const std::string code = stringField(cmd, "name", "");
        if (code == "*") {
            service.setAllStatuses(value);
        } else if (uint32_t c = vtservice::codeForName(code); c != 0) {
            service.setStatus(c, value);
        } else {
            throw BadCommand{"unknown transaction name \"" + code + "\""};
        }
        out.write({{"event", "reply"}, {"cmd", name}, {"ok", true}, {"name", code}, {"value", value}});
        return true;
    }
    if (name == "event") {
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

int usage() {
    std::fprintf(stderr, "usage: vt-service [--name NAME]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string serviceName = "media.VTS";
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--name") == 0 && i + 1 < argc) {
            serviceName = argv[++i];
        } else {
            return usage();
        }
    }
    // A reader that goes away must not kill the service in the middle of a record.
    signal(SIGPIPE, SIG_IGN);

    vtservice::RecordWriter out;
    sp<vtservice::ReferenceService> service = new vtservice::ReferenceService(out);
    sp<vtservice::Registration> registration = new vtservice::Registration(serviceName, service);
    const status_t err = registration->registerOnce();
    if (err != OK) {
        // PERMISSION_DENIED: the service manager keeps a name for its first, living owner.
        const std::string why =
                err == android::PERMISSION_DENIED ? "another live process holds the name, " : "";
        out.write({{"event", "error"},
                   {"message", "cannot register \"" + serviceName + "\": " + why + "status " +
                                       std::to_string(err)}});
        return 1;
    }
    ProcessState::self()->startThreadPool();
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
