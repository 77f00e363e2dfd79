// The HTTP layer's readers over a local socket pair: a request of ten header fields and a
// form body read into post data against a memchr scan of the same bytes read the same way,
// and a 4 KiB response read in chunks against the same body with a Content-Length.
#include <benchmark/benchmark.h>

#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "connectors/connector-types.h"
#include "foundation/io.h"
#include "foundation/log.h"
#include "foundation/pool.h"
#include "messages/keyword.h"
#include "ratio.h"
#include "webmail/http.h"

namespace {

// Feeds prepared HTTP messages through a socket pair and times the readers at the other end. Pair
// owns both ends: put writes a whole message to one, and the same thread then reads it back
// through the FaxData on the other. Each iteration has to consume exactly what it wrote, or the
// next one would begin in the middle of old bytes.
struct Pair {
    int w = -1;
    FaxData *FD = nullptr;
    Pair() {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return;
        // Asks for 262144 bytes, far more than the few kilobytes of the largest message here.
        // Without enough room put would block forever, as no other thread drains the socket.
        int size = 1 << 18;
        setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        w = sv[1];
        FD = fd_create();
        fd_fb_create(FD, sv[0]);
    }
    ~Pair() {
        close(w);
        fd_fb_release(FD);
        fd_free(FD);
    }
    void put(const std::string &s) const {
        // write may take only part of the data, so each turn goes on after the bytes already done.
        for (size_t done = 0; done < s.size();) {
            ssize_t n = write(w, s.data() + done, s.size() - done);
            if (n <= 0) return;
            done += size_t(n);
        }
    }
};

std::string request_bytes() {
    std::string body =
        "USERNAME=alice&PASSWORD=secret&DESTADDR=4670123456&DESTADDR=4670654321&SOURCEADDR=Info"
        "&MESSAGE=Hello+there%2C+this+is+a+test+message&DLR=1&SUBJECT=greeting";
    std::string r =
        "POST /bin/send HTTP/1.1\r\nHost: gw.example:8080\r\n"
        "User-Agent: bench/1.0\r\nAccept: */*\r\nAccept-Encoding: identity\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\n"
        "X-Forwarded-For: 10.0.0.1\r\nX-Forwarded-SourcePort: 5555\r\n"
        "X-Request-Id: 0123456789abcdef\r\nCache-Control: no-cache\r\n";
    // The length is taken from the body itself, so it stays right when the form text is edited and
    // the reader stops at the last body byte.
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return r;
}

void BM_RequestToPostData(benchmark::State &state) {
    qrp_init_options();
    Pair p;
    connector_t c{};
    c.loglevel = XLOG_ERROR;
    c.protocol = PROTOCOL_HTTP;
    c.idletimeout = 30;
    connectorchild_t cc{};
    cc.connector = &c;
    cc.FD = p.FD;
    const std::string bytes = request_bytes();
    for (auto _ : state) {
        p.put(bytes);
        int timeout = 0;
        http_request_t *req = http_read_requestline(&cc, &timeout);
        deadline_t d;
        deadline_init(50, &d);
        // The headers have to be read before the body: they come first on the stream and carry its
        // length.
        http_read_headers(req, &d);
        http_readbody(req, &d, p.FD);
        postdata_t *pd = http_request_parse_postdata(&cc, req);
        benchmark::DoNotOptimize(pd);
        postdata_free(pd);
        http_request_free(req);
    }
}
BENCHMARK(BM_RequestToPostData);

// The baseline: the same bytes read back through the same connection object, lines and
// parameters found with memchr.
void BM_MemchrScan(benchmark::State &state) {
    Pair p;
    const std::string bytes = request_bytes();
    std::string in(bytes.size(), '\0');
    for (auto _ : state) {
        p.put(bytes);
        deadline_t d;
        deadline_init(50, &d);
        kuvsocket_ref_t ref(fd_fb_get(p.FD));
        xbreadt(ref.get(), in.data(), int(in.size()), &d);
        // For this request the count ends at 19: twelve line feeds (request line, ten fields,
        // blank line) and seven ampersands between the eight form parameters.
        int found = 0;
        // s++ steps past the hit. After a hit on the last byte the remaining length is 0, memchr
        // returns null and the loop ends.
        for (const char *s = in.data(), *end = s + in.size();
             (s = static_cast<const char *>(memchr(s, '\n', size_t(end - s)))); s++)
            found++;
        for (const char *s = in.data(), *end = s + in.size();
             (s = static_cast<const char *>(memchr(s, '&', size_t(end - s)))); s++)
            found++;
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_MemchrScan);

std::string response_bytes(bool chunked) {
    std::string body(4096, 'b');
    if (!chunked)
        return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 4096\r\n\r\n" + body;
    std::string r =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Chunk sizes are hexadecimal: 400 is 1024 bytes, so four chunks carry the same 4096 bytes as
    // the form with a length. The chunk of size 0 then ends the body.
    for (int i = 0; i < 4; i++) r += "400\r\n" + body.substr(0, 1024) + "\r\n";
    return r + "0\r\n\r\n";
}

void read_responses(benchmark::State &state, bool chunked) {
    Pair p;
    const std::string bytes = response_bytes(chunked);
    for (auto _ : state) {
        p.put(bytes);
        deadline_t d;
        deadline_init(50, &d);
        http_response_t *res = http_read_reqresponse(nullptr, p.FD, &d, nullptr);
        // Both forms carry 4096 body bytes; with any other length the two times could not be
        // compared.
        if (vbuf_length(&res->data) != 4096) state.SkipWithError("short body");
        http_response_destroy(res);
    }
}

void BM_ResponseChunked(benchmark::State &state) {
    read_responses(state, true);
}
BENCHMARK(BM_ResponseChunked);

void BM_ResponseLength(benchmark::State &state) {
    read_responses(state, false);
}
BENCHMARK(BM_ResponseLength);

}  // namespace

int main(int argc, char **argv) {
    // The names must match the functions registered above; each pair sets two readers against the
    // same request or the same body.
    return kuvbench::run_with_ratios(
        argc, argv,
        {{"BM_RequestToPostData", "BM_MemchrScan"}, {"BM_ResponseChunked", "BM_ResponseLength"}});
}
