// MM7 SubmitReqs through kuvd against /bin/send of the same text through the same daemon,
// each posted one at a time on one kept-alive connection (libcurl), in the same run. An MM7
// request carries a SOAP document and a MIME body to decode, so the gateway aims at 0.4 of
// the /bin/send rate or more. The outgoing connector never connects: entries stay queued.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "e2e/kuvd_stand.h"
#include "ratio.h"
#include "support/ports.h"

namespace {

int messages = 1000;  // per run; a brief run (scripts/test) sends fewer

std::unique_ptr<kuvtest::KuvdStand> kuvd;
int web_port = -1, mm7_port = -1;
std::vector<double> mm7_rates, send_rates;
int failures = 0;

// The first benchmark to get here starts the daemon and the other one shares it; later calls
// merely ask whether it is still alive.
bool start() {
    if (kuvd) return kuvd->alive();
    web_port = kuvtest::free_port();
    mm7_port = kuvtest::free_port();
    int key = 0x6c000000 | ((getpid() & 0xffff) << 8);
    // The port given to the stand is a free one on which this program starts no listener, which is
    // why the messages stay in the queue. Both HTTP connectors use the same users file, so
    // bench:secret works on either.
    kuvd = std::make_unique<kuvtest::KuvdStand>(
        key, kuvtest::free_port(), "bench secret ROUTE=out\n",
        "CONNECTOR web <\nTYPE=INCOMING\nPROTOCOL=HTTP\nADDRESS=127.0.0.1:" +
            std::to_string(web_port) +
            "\nINSTANCES=2\nUSERS=users.txt\nXAUTH=\n>\n"
            "CONNECTOR mm7 <\nTYPE=INCOMING\nPROTOCOL=MM7\nADDRESS=127.0.0.1:" +
            std::to_string(mm7_port) + "\nINSTANCES=2\nUSERS=users.txt\n>\n");
    if (!kuvd->start()) return false;
    // Waits for each port in steps of 50 ms, at most 100 times, so about 5 seconds a port. A port
    // that is still closed then is not reported here; its requests fail and are counted in
    // post_run.
    for (int port : {web_port, mm7_port})
        for (int i = 0; i < 100 && !kuvtest::port_open(port); i++) usleep(50000);
    return true;
}

// Expects bare newlines: a text that already had "\r\n" would come out as "\r\r\n".
std::string crlf(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// The transaction ID and the recipient vary with i: 1234 gives t1234 and 4922234. The recipients
// repeat after 1000 messages, as they do for /bin/send.
std::string submitreq(int i) {
    std::string soap =
        "<?xml version=\"1.0\"?><env:Envelope "
        "xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\"><env:Header><mm7:TransactionID "
        "xmlns:mm7=\"http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/schema/"
        "REL-6-MM7-1-4\">t" +
        std::to_string(i) +
        "</mm7:TransactionID></env:Header><env:Body><SubmitReq "
        "xmlns=\"http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/schema/REL-6-MM7-1-4\">"
        "<MM7Version>6.8.0</MM7Version><SenderIdentification><SenderAddress><Number>4911"
        "</Number></SenderAddress></SenderIdentification><Recipients><To><Number>4922" +
        std::to_string(i % 1000) +
        "</Number></To></Recipients><Content href=\"cid:c1\"/></SubmitReq></env:Body>"
        "</env:Envelope>";
    // The outer boundary b1 and the part <s1> must match the Content-Type header set in post_run,
    // and cid:c1 in the SOAP text names the second part, <c1>. That part is a multipart of its own
    // with the boundary b2, so the message text lies two levels deep.
    return crlf(
        "--b1\nContent-Type: text/xml\nContent-ID: <s1>\n\n" + soap +
        "\n--b1\nContent-Type: multipart/mixed; boundary=\"b2\"\nContent-ID: <c1>\n\n"
        "--b2\nContent-Type: text/plain; name=\"t.txt\"\n\nbench message\n--b2--\n\n--b1--\n");
}

// libcurl takes a return value other than the size it offered as a write error and ends the
// transfer, so the full size is returned.
size_t sink(char *ptr, size_t size, size_t n, void *arg) {
    static_cast<std::string *>(arg)->append(ptr, size * n);
    return size * n;
}

// Requests a second over one connection; 0 when something failed.
double post_run(bool mm7) {
    // The one handle serves the whole run, because libcurl keeps the connection open in it between
    // requests.
    CURL *h = curl_easy_init();
    if (!h) return 0;
    std::string reply;
    curl_easy_setopt(h, CURLOPT_USERPWD, "bench:secret");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, sink);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
    struct curl_slist *headers = nullptr;
    if (mm7) {
        headers = curl_slist_append(headers, "SOAPAction: \"\"");
        headers = curl_slist_append(headers,
                                    "Content-Type: multipart/related; boundary=\"b1\"; "
                                    "type=\"text/xml\"; start=\"<s1>\"");
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    }
    // The URLs and bodies are built before the clock starts, so making the strings does not weigh
    // on the MM7 figure.
    std::vector<std::string> urls, bodies;
    for (int i = 0; i < messages; i++) {
        if (mm7) {
            urls.push_back("http://127.0.0.1:" + std::to_string(mm7_port) + "/mm7");
            bodies.push_back(submitreq(i));
        } else {
            urls.push_back("http://127.0.0.1:" + std::to_string(web_port) +
                           "/bin/send?DESTADDR=4922" + std::to_string(i % 1000) +
                           "&SOURCEADDR=4911&MESSAGE=bench%20message");
        }
    }
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < messages; i++) {
        // Without this the success text of an earlier reply would still be found and hide a
        // failure.
        reply.clear();
        curl_easy_setopt(h, CURLOPT_URL, urls[i].c_str());
        if (mm7) {
            // libcurl keeps the pointer and makes no copy, so bodies must outlive the request.
            // Setting the field also turns the request into a POST; the /bin/send requests go out
            // as GET.
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, bodies[i].data());
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, long(bodies[i].size()));
        }
        // The reply text decides, not the HTTP status. A failed request is counted and the run
        // goes on, so the rate covers failed requests as well.
        bool ok =
            curl_easy_perform(h) == CURLE_OK &&
            reply.find(mm7 ? "<StatusCode>1000</StatusCode>" : "\n0\nOK") != std::string::npos;
        if (!ok) failures++;
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    return messages / s;
}

void run(benchmark::State &state, bool mm7) {
    if (!start()) {
        state.SkipWithError("kuvd did not start");
        return;
    }
    for (auto _ : state) {
        double rate = post_run(mm7);
        if (rate <= 0) {
            state.SkipWithError("a run failed");
            return;
        }
        // Turns the rate back into seconds: 1000 messages at 500 a second took 2 seconds.
        state.SetIterationTime(messages / rate);
        (mm7 ? mm7_rates : send_rates).push_back(rate);
        state.counters["msgs/s"] = rate;
    }
}

void BM_bin_send(benchmark::State &state) {
    run(state, false);
}
void BM_mm7_submitreq(benchmark::State &state) {
    run(state, true);
}
BENCHMARK(BM_bin_send)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_mm7_submitreq)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    if (kuvbench::brief_run(argc, argv)) messages = 50;
    // Must come before the first handle is made, and its cleanup after the last one is gone.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (!kuvbench::run_repeated(argc, argv, 3)) return 1;
    if (kuvd) kuvd->stop();
    kuvd.reset();
    curl_global_cleanup();
    // Each iteration added one rate to its list, and the median keeps a single slow run from
    // moving the ratio. With 400 msg/s for MM7 and 800 for /bin/send the ratio is 0.50.
    double send = kuvbench::median(send_rates), mm7 = kuvbench::median(mm7_rates);
    if (send <= 0 || mm7 <= 0) {
        printf("\nmm7 road: no figures\n");
        return 1;
    }
    printf("\nmm7 road (%d requests a run, medians of %zu runs):\n", messages, mm7_rates.size());
    printf("  MM7 SubmitReq %.0f msg/s, /bin/send %.0f msg/s, ratio %.2f (goal >= 0.40)\n", mm7,
           send, mm7 / send);
    printf("  %s\n", failures == 0 ? "every request accepted" : "SOME REQUESTS FAILED");
    // Failures are added up over both roads and all their runs. The ratio has no part in the exit
    // code.
    return failures == 0 ? 0 : 1;
}
