// Throughput of the connection objects: a message written with xbwrite and read back with
// xbreadt over a loopback TCP connection, plain and under TLS, against plain write/read of the
// same sizes over loopback TCP as the baseline of the same run.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "foundation/io.h"
#include "foundation/tcp.h"
#include "ratio.h"
#include "support/tlscerts.h"

namespace {

// Two connected ends of one loopback TCP connection.
struct Loopback {
    // -1 marks an end that was not opened or has been handed on; the destructor closes the others.
    int a = -1, b = -1;
    Loopback() {
        fdinfo_t fi{};
        // Port "0" lets the kernel pick a free port, so runs side by side don't collide;
        // getsockname then reads back which one it chose.
        if (tcp_make_listener("127.0.0.1", "0", &fi) != 0) return;
        struct sockaddr_in sin;
        socklen_t len = sizeof sin;
        getsockname(fi.fds[0], (struct sockaddr *)&sin, &len);
        std::string port = std::to_string(ntohs(sin.sin_port));
        // One thread can do both halves: the kernel completes the connection from the listen
        // backlog before accept is called.
        a = tcp_make_connection("127.0.0.1", port.c_str());
        b = fd_accept(fi.fds[0], nullptr, 0, nullptr, nullptr, 0);
        fdinfo_clear(&fi);
    }
    ~Loopback() {
        if (a >= 0) close(a);
        if (b >= 0) close(b);
    }
};

// Writes the whole message before reading any of it, in one thread. The size must therefore fit in
// the kernel's socket buffers, since nobody drains them during the first loop. Both loops go on
// after short transfers.
void plain_roundtrip(const Loopback &p, const char *out, char *in, int size) {
    for (int done = 0; done < size;) {
        ssize_t n = write(p.a, out + done, size - done);
        if (n <= 0) return;
        done += (int)n;
    }
    for (int done = 0; done < size;) {
        ssize_t n = read(p.b, in + done, size - done);
        if (n <= 0) return;
        done += (int)n;
    }
}

void BM_PlainTcp(benchmark::State &state) {
    const int size = (int)state.range(0);
    Loopback plain;
    std::string out(size, 'x'), in(size, 0);
    for (auto _ : state) {
        plain_roundtrip(plain, out.data(), in.data(), size);
        benchmark::DoNotOptimize(in.data());
    }
    // Each byte is counted once, although it is both written and read.
    state.SetBytesProcessed((int64_t)size * state.iterations());
}

// The same message through the connection objects.
void run(benchmark::State &state, KUVSocket *writer, KUVSocket *reader) {
    const int size = (int)state.range(0);
    std::string out(size, 'x'), in(size, 0);
    for (auto _ : state) {
        // A fresh deadline for each round, so that a long run does not use up the time of its
        // later messages.
        deadline_t dl;
        deadline_init(50, &dl);
        if (xbwrite(writer, out.data(), size) != size ||
            xbreadt(reader, in.data(), size, &dl) != size) {
            // SkipWithError does not leave the loop by itself, hence the break.
            state.SkipWithError("short transfer");
            break;
        }
        benchmark::DoNotOptimize(in.data());
    }
    state.SetBytesProcessed((int64_t)size * state.iterations());
}

void BM_XbTcp(benchmark::State &state) {
    // A write to a closed peer then returns an error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    Loopback lb;
    FaxData *w = fd_create(), *r = fd_create();
    fd_fb_create(w, lb.a);
    fd_fb_create(r, lb.b);
    // The descriptors now belong to w and r; clearing them here keeps ~Loopback from closing them
    // as well.
    lb.a = lb.b = -1;
    run(state, w, r);
    fd_fb_release(w);
    fd_fb_release(r);
    fd_free(w);
    fd_free(r);
}

void BM_XbTls(benchmark::State &state) {
    signal(SIGPIPE, SIG_IGN);
    // An array and not a pointer to a literal, because mkdtemp writes the final name over the X's.
    char dir[] = "/tmp/kuv-bench-XXXXXX";
    if (!mkdtemp(dir)) {
        state.SkipWithError("no temporary directory");
        return;
    }
    sslinfo_t *srv = nullptr, *cli = nullptr;
    {
        // The certificates are needed just for the two ssl_init calls, so their directory is
        // removed before the handshake starts.
        kuvtest::TlsCerts certs(dir);
        srv = ssl_init(certs.server_file().c_str(), nullptr, nullptr, 0);
        cli = ssl_init(nullptr, nullptr, certs.ca_file().c_str(), 0);
        std::string rm = std::string("rm -rf ") + dir;
        if (system(rm.c_str()) != 0) state.SkipWithError("cannot remove the certificates");
    }
    Loopback lb;
    FaxData *w = fd_create(), *r = fd_create();
    fd_fb_create(w, lb.a);
    fd_fb_create(r, lb.b);
    lb.a = lb.b = -1;
    int server_ok = 0;
    // Each side of a handshake waits for the other's messages, so the server side runs in its own
    // thread. server_ok is read after join, which makes the thread's write visible here.
    std::thread t([&] { server_ok = fd_ssl_new(r, srv, 0, nullptr, nullptr, nullptr, nullptr); });
    int client_ok = fd_ssl_new(w, cli, 1, "localhost", nullptr, nullptr, nullptr);
    t.join();
    if (client_ok && server_ok)
        run(state, w, r);
    else
        state.SkipWithError("TLS handshake failed");
    fd_fb_release(w);
    fd_fb_release(r);
    fd_free(w);
    fd_free(r);
    sslinfo_free(srv);
    sslinfo_free(cli);
}

// The sizes become part of the benchmark names, as in BM_XbTcp/1024, and main builds the same
// names; change both lists together.
BENCHMARK(BM_PlainTcp)->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK(BM_XbTcp)->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK(BM_XbTls)->Arg(64)->Arg(1024)->Arg(16384);

}  // namespace

int main(int argc, char **argv) {
    std::vector<std::pair<std::string, std::string>> pairs;
    // Pairs each candidate with the plain run of its own size, candidate first: 64 gives
    // BM_XbTcp/64 and BM_XbTls/64, both against BM_PlainTcp/64.
    for (const char *size : {"64", "1024", "16384"}) {
        std::string plain = std::string("BM_PlainTcp/") + size;
        pairs.push_back({std::string("BM_XbTcp/") + size, plain});
        pairs.push_back({std::string("BM_XbTls/") + size, plain});
    }
    return kuvbench::run_with_ratios(argc, argv, pairs);
}
