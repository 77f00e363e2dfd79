// The test-owned UCP peer: frame writer and reader of its own, an SMSC serving one client at a
// time, and a client of incoming UCP connectors. Loopback only.
#include "support/ucppeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace kuvtest {

namespace {

const char STX = 0x02, ETX = 0x03;

long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Empty parts are kept, because UCP fields are found by position: "a//" gives "a", "" and "". The
// result has at least one element.
std::vector<std::string> split(const std::string &s) {
    std::vector<std::string> out;
    size_t at = 0;
    for (;;) {
        size_t slash = s.find('/', at);
        if (slash == std::string::npos) {
            out.push_back(s.substr(at));
            return out;
        }
        out.push_back(s.substr(at, slash - at));
        at = slash + 1;
    }
}

}  // namespace

std::string ucp_peer_hex(const std::string &bytes) {
    static const char *digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// A single digit left at the end is ignored, so "414" gives "A"; a pair such as "zz" makes
// std::stoi throw.
std::string ucp_peer_unhex(const std::string &hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Builds STX, header, fields, checksum and ETX. A non-zero sumdelta (1 to 255) spoils the checksum
// on purpose.
std::string ucp_peer_frame(int trn, char o_r, int op, const std::vector<std::string> &fields,
                           int sumdelta) {
    std::string body;
    for (const std::string &f : fields) body += f + "/";
    char header[32];
    // The length counts everything between STX and ETX: 14 header characters, the body and 2
    // checksum digits. The fields "A" and "" make the body "A//", so the length is 14 + 3 + 2 =
    // 19, written "00019".
    snprintf(header, sizeof header, "%02d/%05d/%c/%02d/", trn % 100, int(14 + body.size() + 2), o_r,
             op % 100);
    std::string text = std::string(header) + body;
    unsigned sum = 0;
    for (unsigned char c : text) sum += c;
    sum = (sum + unsigned(sumdelta)) & 0xFF;
    char cs[3];
    snprintf(cs, sizeof cs, "%02X", sum);
    return std::string(1, STX) + text + cs + std::string(1, ETX);
}

// Cuts the first complete frame out of buf. True means only that something stood between STX and
// ETX; callers learn from sum_ok whether it was well formed. With fewer than five parts, trn,
// length, o_r and op keep what *out held before.
bool ucp_peer_take(std::string &buf, UcpFrame *out) {
    size_t stx = buf.find(STX);
    if (stx == std::string::npos) {
        buf.clear();
        return false;
    }
    size_t etx = buf.find(ETX, stx);
    if (etx == std::string::npos) {
        // An unfinished frame stays in buf from its STX on, to be completed by the next read;
        // whatever came before it is dropped.
        buf.erase(0, stx);
        return false;
    }
    std::string inner = buf.substr(stx + 1, etx - stx - 1);
    out->raw = buf.substr(stx, etx - stx + 1);
    buf.erase(0, etx + 1);
    std::vector<std::string> parts = split(inner);
    out->fields.clear();
    out->sum_ok = false;
    // Four header parts and the checksum are the least a frame can have; with exactly five there
    // are no fields.
    if (parts.size() < 5) return true;
    out->trn = atoi(parts[0].c_str());
    out->length = atoi(parts[1].c_str());
    out->o_r = parts[2].empty() ? 0 : parts[2][0];
    out->op = atoi(parts[3].c_str());
    out->fields.assign(parts.begin() + 4, parts.end() - 1);
    const std::string &cs = parts.back();
    unsigned sum = 0;
    // Sums everything up to and including the last slash, leaving out the checksum's own
    // characters.
    for (size_t i = 0; i + cs.size() < inner.size(); i++)
        sum += static_cast<unsigned char>(inner[i]);
    char want[3];
    snprintf(want, sizeof want, "%02X", sum & 0xFF);
    // The comparison is with upper-case digits, so a checksum in lower-case letters counts as
    // wrong.
    out->sum_ok = cs == want && out->length == int(inner.size());
    return true;
}

std::vector<std::string> ucp_peer_submit_fields(const std::string &adc, const std::string &oadc,
                                                const std::string &text) {
    // Fields left unset are still sent as empty ones with their slash, so the later ones keep
    // their positions.
    std::vector<std::string> f(33);
    f[0] = adc;
    f[1] = oadc;
    f[18] = "3";
    f[20] = ucp_peer_hex(text);
    return f;
}

/* UcpLink ------------------------------------------------------------------------------------ */

UcpLink::~UcpLink() {
    if (fd_ >= 0) ::close(fd_);
}

// Takes ownership of fd. Buffered bytes and held frames go too, or the new connection would seem
// to deliver what the old one sent.
void UcpLink::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    in_.clear();
    held_.clear();
}

bool UcpLink::send_raw(const std::string &bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += size_t(n);
    }
    return true;
}

bool UcpLink::read(UcpFrame *out, int ms) {
    // Frames that read_match() passed over are handed out first, oldest first, before any new
    // input.
    if (!held_.empty()) {
        *out = held_.front();
        held_.erase(held_.begin());
        return true;
    }
    long end = now_ms() + ms;
    for (;;) {
        // Tried before each wait, since one read can bring several frames.
        if (ucp_peer_take(in_, out)) return true;
        long left = end - now_ms();
        if (left <= 0 || fd_ < 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, int(left)) <= 0) continue;
        char buf[8192];
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) return false;
        in_.append(buf, size_t(n));
    }
}

// Finds a frame by kind and operation and keeps the others for later calls. If a request arrives
// while a login answer is awaited, the request is held and the next read() returns it.
bool UcpLink::read_match(char o_r, int op, UcpFrame *out, int ms) {
    for (size_t i = 0; i < held_.size(); i++) {
        if (held_[i].o_r == o_r && held_[i].op == op) {
            *out = held_[i];
            held_.erase(held_.begin() + long(i));
            return true;
        }
    }
    long end = now_ms() + ms;
    std::vector<UcpFrame> saved;
    // held_ must be empty during the loop: read() serves from it first and would keep returning
    // the frames just found not to match.
    held_.swap(saved);
    bool found = false;
    for (;;) {
        long left = end - now_ms();
        if (left <= 0) break;
        UcpFrame f;
        if (!read(&f, int(left))) break;
        if (f.o_r == o_r && f.op == op) {
            *out = f;
            found = true;
            break;
        }
        saved.push_back(f);
    }
    saved.insert(saved.end(), held_.begin(), held_.end());
    // Frames passed over go back in order of arrival, behind those held earlier.
    held_.swap(saved);
    return found;
}

// Returns 1 when the peer closes or the read fails, 0 when the connection is still open at the
// deadline. Bytes that arrive meanwhile are kept for read().
int UcpLink::closed_within(int ms) {
    long end = now_ms() + ms;
    for (;;) {
        long left = end - now_ms();
        if (left <= 0) return 0;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, int(left)) <= 0) continue;
        char buf[4096];
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) return 1;
        in_.append(buf, size_t(n));
    }
}

/* UcpPeer ------------------------------------------------------------------------------------ */

int UcpPeer::start() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listen_fd_ < 0) return -1;
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        ::listen(listen_fd_, 4) != 0)
        return -1;
    socklen_t len = sizeof a;
    // Port 0 was bound, so the port the system picked has to be read back.
    getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Cleared before the thread starts; after an earlier stop() serve() would otherwise end at
    // once.
    stop_ = false;
    thread_ = std::thread([this] { serve(); });
    return port_;
}

void UcpPeer::stop() {
    stop_ = true;
    // While waiting for input, serve() looks at stop_ at least every 100 ms. The listening socket
    // is closed after the join because the thread polls it. A second stop() finds nothing left to
    // do.
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
}

std::string UcpPeer::next_scts() {
    // Distinct stamps, one second apart, from a fixed start.
    time_t t = 1735732800 + scts_seq_++;
    struct tm tm;
    // UTC keeps the stamps independent of the machine's time zone. They read day, month, year,
    // hour, minute, second: a sequence of 0 gives "010125120000", 1 gives "010125120001".
    gmtime_r(&t, &tm);
    char buf[16];
    snprintf(buf, sizeof buf, "%02d%02d%02d%02d%02d%02d", tm.tm_mday, tm.tm_mon + 1,
             tm.tm_year % 100, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// Serves one client to its end before accepting the next; another that connects meanwhile waits in
// the listen backlog.
void UcpPeer::serve() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) continue;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // From here on wait_connected() succeeds and send_request() has a descriptor to write to.
        client_fd_ = fd;
        cv_.notify_all();
        std::string in;
        while (!stop_) {
            pollfd q{fd, POLLIN, 0};
            int r = poll(&q, 1, 100);
            if (r == 0) continue;
            char buf[16384];
            // A poll error is treated like a closed connection.
            ssize_t n = r > 0 ? ::read(fd, buf, sizeof buf) : -1;
            if (n <= 0) break;
            in.append(buf, size_t(n));
            UcpFrame f;
            while (ucp_peer_take(in, &f)) handle(fd, f);
        }
        {
            // send_request() reads the descriptor and writes to it under this same lock, so it
            // cannot write to one that has been closed or reused.
            std::lock_guard<std::mutex> g(write_lock_);
            client_fd_ = -1;
        }
        ::close(fd);
    }
}

void UcpPeer::handle(int fd, const UcpFrame &f) {
    // Answers to our own send_request() are only recorded for wait_response(); replying to them
    // would be answering an answer.
    if (f.o_r == 'R') {
        std::lock_guard<std::mutex> g(lock_);
        responses_.push_back(f);
        cv_.notify_all();
        return;
    }
    std::vector<std::string> answer;
    // Read once, so that one frame is handled under one mode even when the test changes it
    // meanwhile.
    int m = mode.load();
    bool reply = m != SILENT;
    if (f.op == 60) {
        // An empty user accepts any login. The password arrives hex-coded in field 4, where
        // UcpClient::login() puts it.
        bool ok = user.empty() || (f.field(0) == user && ucp_peer_unhex(f.field(4)) == password);
        answer = ok ? std::vector<std::string>{"A", ""} : std::vector<std::string>{"N", "07", ""};
        if (!answer_login) reply = false;
    } else if (f.op == 51) {
        if (m == NACK_NO_EC) {
            answer = {"N", "", ""};
        } else if (m == NACK_ALL) {
            answer = {"N", "04", ""};
        } else {
            std::string scts;
            {
                // Stamp and record are made under one lock, so acks() lists them in the order of
                // their stamps.
                std::lock_guard<std::mutex> g(lock_);
                scts = next_scts();
                // Recorded before the reply, and also when the mode then withholds or damages it.
                acks_.push_back({f.field(0), f.field(1), scts});
            }
            answer = {"A", "", f.field(0) + ":" + scts};
        }
    } else if (f.op == 31) {
        answer = {"A", ""};
    } else {
        answer = {"A", "", ""};
    }
    {
        std::lock_guard<std::mutex> g(lock_);
        // Recorded before the answer goes out, so a client that has its answer can rely on
        // requests() showing the request.
        requests_.push_back(f);
    }
    if (reply) {
        std::string bytes = ucp_peer_frame(f.trn, 'R', f.op, answer, m == BAD_CHECKSUM ? 1 : 0);
        // The half that is sent lacks the ETX, so the receiver is left with an unfinished frame.
        if (m == SHORT_FRAME) bytes = bytes.substr(0, bytes.size() / 2);
        // Keeps the answer from mixing with a request that the test's thread sends at the same
        // time.
        std::lock_guard<std::mutex> g(write_lock_);
        size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += size_t(n);
        }
    }
    cv_.notify_all();
}

std::vector<UcpFrame> UcpPeer::requests() {
    std::lock_guard<std::mutex> g(lock_);
    return requests_;
}

size_t UcpPeer::count(int op) {
    std::lock_guard<std::mutex> g(lock_);
    size_t n = 0;
    for (const UcpFrame &f : requests_)
        if (f.op == op) n++;
    return n;
}

// Counts all recorded requests with this op, including those that came before the call, so n is a
// running total and not a number of new ones.
bool UcpPeer::wait_for(int op, size_t n, int ms) {
    std::unique_lock<std::mutex> g(lock_);
    return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] {
        size_t k = 0;
        for (const UcpFrame &f : requests_)
            if (f.op == op) k++;
        return k >= n;
    });
}

bool UcpPeer::wait_connected(int ms) {
    std::unique_lock<std::mutex> g(lock_);
    return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return client_fd_.load() >= 0; });
}

// The oldest recorded response with this trn is returned; numbers repeat after 99 requests.
bool UcpPeer::wait_response(int trn, UcpFrame *out, int ms) {
    std::unique_lock<std::mutex> g(lock_);
    return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] {
        for (const UcpFrame &f : responses_)
            if (f.trn == trn) {
                *out = f;
                return true;
            }
        return false;
    });
}

// Returns the trn to pass to wait_response(), or -1 without a client or when the write fails.
int UcpPeer::send_request(int op, const std::vector<std::string> &fields) {
    std::lock_guard<std::mutex> g(write_lock_);
    int fd = client_fd_.load();
    if (fd < 0) return -1;
    // Runs from 1 to 99 and then starts again: 5 is followed by 6, 99 by 1.
    int trn = trn_ = trn_ % 99 + 1;
    std::string bytes = ucp_peer_frame(trn, 'O', op, fields);
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return -1;
        off += size_t(n);
    }
    return trn;
}

int UcpPeer::send_notification(const std::string &adc, const std::string &oadc,
                               const std::string &scts, int dst, const std::string &dscts) {
    // The same 33-field layout as in ucp_peer_submit_fields(), with the stamps and status in
    // fields 14 to 17.
    std::vector<std::string> f(33);
    f[0] = adc;
    f[1] = oadc;
    f[14] = scts;
    f[15] = std::to_string(dst);
    f[16] = dst == 0 ? "000" : "108";
    f[17] = dscts;
    f[18] = "3";
    f[20] = ucp_peer_hex("Message for " + oadc + " reached final status");
    return send_request(53, f);
}

std::vector<UcpPeer::Ack> UcpPeer::acks() {
    std::lock_guard<std::mutex> g(lock_);
    return acks_;
}

/* UcpClient ---------------------------------------------------------------------------------- */

bool UcpClient::connect_to(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return false;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The old connection is replaced only after the new one stands; a failed attempt leaves it as
    // it was.
    reset(fd);
    return true;
}

int UcpClient::request(int op, const std::vector<std::string> &fields) {
    int trn = trn_ = trn_ % 99 + 1;
    return send(trn, 'O', op, fields) ? trn : -1;
}

bool UcpClient::login(const std::string &user, const std::string &password, UcpFrame *resp,
                      int styp) {
    // Twelve fields, the password hex-coded at index 4.
    std::vector<std::string> f = {
        user, "", "", std::to_string(styp), ucp_peer_hex(password), "", "0100", "", "", "", "", ""};
    if (request(60, f) < 0) return false;
    // True means that an answer came within five seconds, not that the login was accepted: the
    // caller looks for "A" or "N" in the first field of resp.
    return read_match('R', 60, resp, 5000);
}

void UcpClient::ack(const UcpFrame &req) {
    // Repeating the request's trn and operation is what lets the sender match the answer to it.
    send(req.trn, 'R', req.op, {"A", "", ""});
}

}  // namespace kuvtest
