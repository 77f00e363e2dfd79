// A WUJ plugin server for the tests, written against nng and libcbor directly (not against
// the daemon's codec), started by the daemon as its PERL_SERVER or SERVER program:
//   argv: "revedor" <address> <plugin file> <name> (argv[0] is the fixed name, not the path)
// The plugin file steers it, one "key value" per line:
//   mask N           function mask announced at start (default 0)
//   alive_cmd N      command of the first message (default 1, ALIVE)
//   alive_result N   "result" of the first message (default 0)
//   start_silent 1   send nothing at start
//   start_exit N     end with status N before dialling
//   status N         "status" of every reply (default 0)
//   result N         "result" of every reply (default 0)
//   silent NAME      never answer a call of that function name
//   arg KEY TEXT     a text entry of the reply's "args"
//   argint KEY N     an integer entry of the reply's "args"
//   decode_result N  "result" of a driver call whose "args.first" is 0 (default: result)
//   argmsg SRC DST TEXT  a "messages" entry of the reply's "args" (one map in an array)
//   argdlr ID STATUS     a "dlrs" entry of the reply's "args" (one map in an array)
//   route NAME       "route" of every reply
//   route_data TEXT  "route_data" of every reply
//   error N TEXT     "error_code" and "error_message" of every reply
//   qe KEY TEXT      a text entry of the reply's "qe" (qeint KEY N an integer one, qearr KEY
//                    TEXT an element of an array entry); "qe_empty 1" sends an empty "qe"
//   dlrinfo KEY TEXT a text entry of the reply's "dlrinfo"
//   silent_first 1   the first call of any server on this file is never answered
//   quiet 1          record only the start (for benchmarks)
//   msgfield KEY TEXT an entry of the one message map in the reply's "args" "messages"
// Started as "--rogue <address> <file>" it plays a stranger instead: it makes one connection
// to the abstract address, completes the handshake, offers a greeting with mask 2, and reads
// until the daemon hangs up; it writes to <file> "rogue_hung_up=1" if the daemon closed the
// connection having sent nothing beyond its handshake, else "rogue_hung_up=0", then ends.
// It waits for the daemon to close first: a peer leaving halfway through the handshake would
// end the listener of nng 1.5 for good, and the real server could then never connect.
// Everything it sees goes to "<plugin file>.rec": its arguments, environment and inherited
// descriptors ("fd=N"), then per received message a line "msg" followed by "path=value"
// lines of every entry (nested maps as "a.b", array elements as "a[0]"), then "end". The
// recording is flushed before replying.
#include <cbor.h>
#include <dirent.h>
#include <errno.h>
#include <nng/nng.h>
#include <nng/protocol/pair0/pair.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

extern char **environ;

namespace {

struct Settings {
    unsigned long long mask = 0;
    long alive_cmd = 1, alive_result = 0, status = 0, result = 0;
    bool start_silent = false;
    int start_exit = -1;
    std::vector<std::string> silent;
    std::vector<std::pair<std::string, std::string>> args_text;
    std::vector<std::pair<std::string, long long>> args_int;
    long decode_result = -1;
    bool has_decode_result = false;
    std::vector<std::string> msg;  // source, destination, text
    std::vector<std::string> dlr;  // id, status
    std::string route, route_data, error_message;
    long error_code = 0;
    bool qe_empty = false, silent_first = false, quiet = false;
    std::vector<std::pair<std::string, std::string>> qe_text, qe_array, dlrinfo, msgfields;
    std::vector<std::pair<std::string, long long>> qe_int;
};

Settings read_settings(const std::string &file) {
    Settings s;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string key;
        ls >> key;
        if (key == "mask") ls >> s.mask;
        if (key == "alive_cmd") ls >> s.alive_cmd;
        if (key == "alive_result") ls >> s.alive_result;
        if (key == "start_silent") s.start_silent = true;
        if (key == "start_exit") ls >> s.start_exit;
        if (key == "status") ls >> s.status;
        if (key == "result") ls >> s.result;
        if (key == "silent") {
            std::string name;
            ls >> name;
            s.silent.push_back(name);
        }
        if (key == "arg") {
            std::string k, v;
            ls >> k;
            std::getline(ls >> std::ws, v);
            s.args_text.emplace_back(k, v);
        }
        if (key == "decode_result") {
            ls >> s.decode_result;
            s.has_decode_result = true;
        }
        if (key == "argmsg") {
            std::string a, b, t;
            ls >> a >> b;
            std::getline(ls >> std::ws, t);
            s.msg = {a, b, t};
        }
        if (key == "argdlr") {
            std::string a, b;
            ls >> a >> b;
            s.dlr = {a, b};
        }
        auto pair = [&](std::vector<std::pair<std::string, std::string>> *to) {
            std::string k, v;
            ls >> k;
            std::getline(ls >> std::ws, v);
            to->emplace_back(k, v);
        };
        if (key == "route") ls >> s.route;
        if (key == "route_data") std::getline(ls >> std::ws, s.route_data);
        if (key == "error") {
            ls >> s.error_code;
            std::getline(ls >> std::ws, s.error_message);
        }
        if (key == "qe") pair(&s.qe_text);
        if (key == "qearr") pair(&s.qe_array);
        if (key == "dlrinfo") pair(&s.dlrinfo);
        if (key == "msgfield") pair(&s.msgfields);
        if (key == "qeint") {
            std::string k;
            long long v = 0;
            ls >> k >> v;
            s.qe_int.emplace_back(k, v);
        }
        if (key == "qe_empty") s.qe_empty = true;
        if (key == "silent_first") s.silent_first = true;
        if (key == "quiet") s.quiet = true;
        if (key == "argint") {
            std::string k;
            long long v = 0;
            ls >> k >> v;
            s.args_int.emplace_back(k, v);
        }
    }
    return s;
}

FILE *rec;
bool recording = true;

std::string text_of(const cbor_item_t *item) {
    if (cbor_isa_string(item) && cbor_string_is_definite(item))
        return std::string(reinterpret_cast<const char *>(cbor_string_handle(item)),
                           cbor_string_length(item));
    if (cbor_isa_bytestring(item) && cbor_bytestring_is_definite(item))
        return std::string(reinterpret_cast<const char *>(cbor_bytestring_handle(item)),
                           cbor_bytestring_length(item));
    return "";
}

void dump(const std::string &path, const cbor_item_t *item,
          std::map<std::string, std::string> *flat) {
    std::string value;
    if (cbor_isa_uint(item)) {
        value = std::to_string(cbor_get_int(item));
    } else if (cbor_isa_negint(item)) {
        value = std::to_string(-1 - (long long)cbor_get_int(item));
    } else if (cbor_isa_string(item) || cbor_isa_bytestring(item)) {
        value = text_of(item);
    } else if (cbor_isa_map(item)) {
        struct cbor_pair *pairs = cbor_map_handle(item);
        for (size_t i = 0; i < cbor_map_size(item); i++)
            dump(path.empty() ? text_of(pairs[i].key) : path + "." + text_of(pairs[i].key),
                 pairs[i].value, flat);
        return;
    } else if (cbor_isa_array(item)) {
        cbor_item_t **e = cbor_array_handle(item);
        for (size_t i = 0; i < cbor_array_size(item); i++)
            dump(path + "[" + std::to_string(i) + "]", e[i], flat);
        return;
    } else {
        value = "?";
    }
    if (recording) fprintf(rec, "%s=%s\n", path.c_str(), value.c_str());
    (*flat)[path] = value;
}

bool put(cbor_item_t *map, const char *key, cbor_item_t *value) {
    return cbor_map_add(map, (struct cbor_pair){.key = cbor_move(cbor_build_string(key)),
                                                .value = cbor_move(value)});
}

cbor_item_t *build_int(long long n) {
    return n < 0 ? cbor_build_negint64((uint64_t)(-1 - n)) : cbor_build_uint64((uint64_t)n);
}

int send_map(nng_socket sock, cbor_item_t *map) {
    unsigned char *buf = nullptr;
    size_t size = 0;
    size_t len = cbor_serialize_alloc(map, &buf, &size);
    cbor_decref(&map);
    int rv = nng_send(sock, buf, len, 0);
    free(buf);
    return rv;
}

int rogue(const char *address, const char *file) {
    const char *scheme = "abstract://";
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    if (strncmp(address, scheme, strlen(scheme)) != 0) return 4;
    size_t name = strlen(address) - strlen(scheme);
    if (name + 1 > sizeof sa.sun_path) return 4;
    memcpy(sa.sun_path + 1, address + strlen(scheme), name);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return 4;
    // Bounds the wait only if the daemon wrongly kept the connection.
    struct timeval bound = {30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&sa),
                socklen_t(offsetof(struct sockaddr_un, sun_path) + 1 + name)) != 0) {
        close(fd);
        return 5;
    }
    // The pair protocol's handshake, then the greeting as one framed message.
    std::string bytes("\0SP\0\0\x10\0\0", 8);
    cbor_item_t *alive = cbor_new_indefinite_map();
    put(alive, "cmd", cbor_build_uint8(1));
    put(alive, "result", build_int(0));
    put(alive, "function_mask", cbor_build_uint64(2));
    unsigned char *buf = nullptr;
    size_t size = 0;
    size_t len = cbor_serialize_alloc(alive, &buf, &size);
    cbor_decref(&alive);
    bytes += '\1';
    for (int shift = 56; shift >= 0; shift -= 8) bytes += char((uint64_t)len >> shift);
    bytes.append(reinterpret_cast<const char *>(buf), len);
    free(buf);
    if (write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size())) {
        close(fd);
        return 6;
    }
    size_t got = 0;
    char in[256];
    ssize_t n;
    while ((n = read(fd, in, sizeof in)) > 0) got += size_t(n);
    // A daemon closing with the greeting still unread resets the connection.
    bool hung_up = (n == 0 || errno == ECONNRESET) && got <= 8;
    close(fd);
    FILE *out = fopen(file, "a");
    if (!out) return 3;
    fprintf(out, "rogue_hung_up=%d\n", hung_up ? 1 : 0);
    fclose(out);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 4 && strcmp(argv[1], "--rogue") == 0) return rogue(argv[2], argv[3]);
    if (argc != 4) return 2;
    std::string file = argv[2];
    Settings s = read_settings(file);
    /* Descriptors it was handed beyond the standard three, before it opens any itself. */
    std::vector<int> inherited;
    if (DIR *fds = opendir("/proc/self/fd")) {
        while (struct dirent *e = readdir(fds)) {
            int fd = atoi(e->d_name);
            if (fd > 2 && fd != dirfd(fds)) inherited.push_back(fd);
        }
        closedir(fds);
    }
    rec = fopen((file + ".rec").c_str(), "a");
    if (!rec) return 3;
    fprintf(rec, "argc=%d\n", argc);
    for (int i = 0; i < argc; i++) fprintf(rec, "argv%d=%s\n", i, argv[i]);
    for (char **e = environ; *e; e++) fprintf(rec, "env=%s\n", *e);
    for (int fd : inherited) fprintf(rec, "fd=%d\n", fd);
    fflush(rec);
    if (s.start_exit >= 0) return s.start_exit;

    nng_socket sock;
    if (nng_pair0_open(&sock) != 0) return 4;
    if (nng_dial(sock, argv[1], nullptr, 0) != 0) return 5;
    if (!s.start_silent) {
        cbor_item_t *alive = cbor_new_indefinite_map();
        put(alive, "cmd", cbor_build_uint8((uint8_t)s.alive_cmd));
        put(alive, "result", build_int(s.alive_result));
        put(alive, "function_mask", cbor_build_uint64(s.mask));
        send_map(sock, alive);
    }
    for (;;) {
        char *buf = nullptr;
        size_t len = 0;
        if (nng_recv(sock, &buf, &len, NNG_FLAG_ALLOC) != 0) return 6;
        struct cbor_load_result res;
        cbor_item_t *msg = cbor_load(reinterpret_cast<unsigned char *>(buf), len, &res);
        nng_free(buf, len);
        recording = !s.quiet;
        if (recording) fprintf(rec, "msg\n");
        std::map<std::string, std::string> flat;
        if (msg) dump("", msg, &flat);
        if (recording) {
            fprintf(rec, "end\n");
            fflush(rec);
        }
        if (msg) cbor_decref(&msg);
        long cmd = flat.count("cmd") ? atol(flat["cmd"].c_str()) : 0;
        if (cmd == 2) break; /* EXIT */
        if (cmd != 4 && cmd != 6 && cmd != 8 && cmd != 10 && cmd != 12) continue;
        bool quiet = false;
        for (const std::string &name : s.silent)
            if (flat["function_name"] == name) quiet = true;
        if (s.silent_first) {
            std::ifstream mark(file + ".silenced");
            if (!mark) {
                std::ofstream(file + ".silenced") << "1\n";
                quiet = true;
            }
        }
        if (quiet) continue;
        cbor_item_t *reply = cbor_new_indefinite_map();
        put(reply, "cmd", cbor_build_uint8((uint8_t)(cmd + 1)));
        put(reply, "status", build_int(s.status));
        bool decoding = cmd == 12 && flat["args.first"] == "0";
        put(reply, "result",
            build_int(decoding && s.has_decode_result ? s.decode_result : s.result));
        if (!s.args_text.empty() || !s.args_int.empty() || !s.msg.empty() || !s.dlr.empty() ||
            !s.msgfields.empty()) {
            cbor_item_t *args = cbor_new_indefinite_map();
            for (auto &a : s.args_text)
                put(args, a.first.c_str(), cbor_build_string(a.second.c_str()));
            for (auto &a : s.args_int) put(args, a.first.c_str(), build_int(a.second));
            if (!s.msg.empty()) {
                cbor_item_t *m = cbor_new_indefinite_map();
                put(m, "sourceaddr", cbor_build_string(s.msg[0].c_str()));
                put(m, "destaddr", cbor_build_string(s.msg[1].c_str()));
                put(m, "message", cbor_build_string(s.msg[2].c_str()));
                put(m, "status", cbor_build_string("DELIVERED"));
                put(m, "950", cbor_build_string("extra"));
                cbor_item_t *list = cbor_new_indefinite_array();
                (void)cbor_array_push(list, cbor_move(m));
                put(args, "messages", list);
            }
            if (!s.dlr.empty()) {
                cbor_item_t *d = cbor_new_indefinite_map();
                put(d, "receipt", cbor_build_string(s.dlr[0].c_str()));
                put(d, "status", build_int(atol(s.dlr[1].c_str())));
                put(d, "destaddr", cbor_build_string("4620"));
                cbor_item_t *list = cbor_new_indefinite_array();
                (void)cbor_array_push(list, cbor_move(d));
                put(args, "dlrs", list);
            }
            if (!s.msgfields.empty() && cmd == 6 && !flat.count("message.status")) {
                cbor_item_t *m = cbor_new_indefinite_map();
                for (auto &a : s.msgfields)
                    put(m, a.first.c_str(), cbor_build_string(a.second.c_str()));
                cbor_item_t *list = cbor_new_definite_array(1);
                cbor_array_push(list, cbor_move(m));
                put(args, "messages", list);
            }
            put(reply, "args", args);
        }
        if (!s.route.empty()) put(reply, "route", cbor_build_string(s.route.c_str()));
        if (!s.route_data.empty())
            put(reply, "route_data", cbor_build_string(s.route_data.c_str()));
        if (s.error_code) put(reply, "error_code", build_int(s.error_code));
        if (!s.error_message.empty())
            put(reply, "error_message", cbor_build_string(s.error_message.c_str()));
        if (s.qe_empty || !s.qe_text.empty() || !s.qe_int.empty() || !s.qe_array.empty()) {
            cbor_item_t *qe = cbor_new_indefinite_map();
            for (auto &a : s.qe_text) put(qe, a.first.c_str(), cbor_build_string(a.second.c_str()));
            for (auto &a : s.qe_int) put(qe, a.first.c_str(), build_int(a.second));
            std::map<std::string, cbor_item_t *> arrays;
            for (auto &a : s.qe_array) {
                cbor_item_t *&arr = arrays[a.first];
                if (!arr) arr = cbor_new_indefinite_array();
                cbor_array_push(arr, cbor_move(cbor_build_string(a.second.c_str())));
            }
            for (auto &a : arrays) put(qe, a.first.c_str(), a.second);
            put(reply, "qe", qe);
        }
        if (!s.dlrinfo.empty()) {
            cbor_item_t *d = cbor_new_indefinite_map();
            for (auto &a : s.dlrinfo) put(d, a.first.c_str(), cbor_build_string(a.second.c_str()));
            put(reply, "dlrinfo", d);
        }
        send_map(sock, reply);
    }
    fprintf(rec, "exit\n");
    fclose(rec);
    nng_close(sock);
    return 0;
}
