// The tests' CIMD2 / SMSCI peer (see cimd2peer.h).
#include "support/cimd2peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace kuvtest {

namespace {

// Builds and parses CIMD2 and SMSCI frames and moves them over a loopback TCP or TLS socket, so a
// test can play either end of a connection. Outgoing fields become one string in cimd2_frame,
// which send passes to send_raw. Incoming bytes collect in in_, where cimd2_take cuts whole frames
// off the front for next, and expect filters those by operation. A peer starts with listen and
// then accept, or with connect or an adopted descriptor; from then on a non-null ssl_ selects TLS
// for reads and writes.
constexpr char STX = 0x02, ETX = 0x03, TAB = 0x09;

// The width is a minimum: pad(7, 3) gives "007", while pad(1234, 3) keeps all four digits.
std::string pad(int v, int width) {
    char b[16];
    snprintf(b, sizeof b, "%0*d", width, v);
    return b;
}

// An empty string counts as no number, which keeps it away from std::stoi in cimd2_take.
bool all_digits(const std::string &s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

bool Cimd2Frame::has(int field) const {
    for (const auto &f : fields)
        if (f.first == field) return true;
    return false;
}

std::string Cimd2Frame::get(int field) const {
    std::string v;
    for (const auto &f : fields)
        if (f.first == field) v = f.second;
    return v;
}

// Keeps the low eight bits of the byte sum as two uppercase hex digits. STX, "01:001" and TAB add
// up to 311, or 0x137, which gives "37".
std::string cimd2_checksum(const std::string &bytes) {
    unsigned sum = 0;
    for (unsigned char c : bytes) sum += c;
    char b[4];
    snprintf(b, sizeof b, "%02X", sum & 0xFF);
    return b;
}

std::string cimd2_frame(int op, int trn, const Cimd2Fields &fields, bool smsci, int badsum,
                        bool with_checksum) {
    std::string s;
    if (smsci)
        s = "<" + std::to_string(op) + ":" + std::to_string(trn) + TAB;
    else
        s = std::string(1, STX) + pad(op, 2) + ":" + pad(trn, 3) + TAB;
    for (const auto &f : fields) s += pad(f.first, 3) + ":" + f.second + TAB;
    // SMSCI frames carry no checksum, so badsum and with_checksum have no effect on them.
    if (smsci) return s + "\r\n";
    if (with_checksum) {
        unsigned sum = 0;
        for (unsigned char c : s) sum += c;
        char b[4];
        // Adding badsum before the mask makes the checksum wrong unless badsum is a multiple of
        // 256.
        snprintf(b, sizeof b, "%02X", (sum + unsigned(badsum)) & 0xFF);
        s += b;
    }
    return s + ETX;
}

// Returns true for any delimited frame, even one with an unreadable header: op or trn then stays
// -1 and raw still holds the bytes. False means that more input is needed.
bool cimd2_take(std::string &in, bool smsci, Cimd2Frame *out) {
    char start = smsci ? '<' : STX;
    size_t b = in.find(start);
    if (b == std::string::npos) {
        in.clear();
        return false;
    }
    size_t e = in.find(smsci ? '\n' : ETX, b);
    if (e == std::string::npos) {
        // Keeps the unfinished frame, so that a later read can complete it.
        in.erase(0, b);
        return false;
    }
    std::string frame = in.substr(b, e + 1 - b);
    in.erase(0, e + 1);
    *out = Cimd2Frame();
    out->raw = frame;
    std::string body = frame.substr(1, frame.size() - (smsci ? 3 : 2));  // no start, no end
    size_t tab = body.find(TAB);
    std::string head = body.substr(0, tab);
    size_t colon = head.find(':');
    if (colon == std::string::npos) return true;
    std::string o = head.substr(0, colon), t = head.substr(colon + 1);
    if (all_digits(o)) out->op = std::stoi(o);
    if (all_digits(t)) out->trn = std::stoi(t);
    if (tab == std::string::npos) return true;
    std::string rest = body.substr(tab + 1);
    size_t last = rest.rfind(TAB);
    std::string tail = last == std::string::npos ? rest : rest.substr(last + 1);
    // The text after the last TAB is a checksum only if it has no colon; with one, it is read as a
    // field that lacks its closing TAB. Without a checksum, checksum_ok keeps its default of true,
    // so checksum_present has to be looked at too.
    if (!smsci && !tail.empty() && tail.find(':') == std::string::npos) {
        out->checksum_present = true;
        // Rebuilds the summed range, from STX through the last TAB. When no field follows the
        // header, that is the TAB after the header.
        std::string summed = std::string(1, STX) + body.substr(0, tab + 1) +
                             (last == std::string::npos ? "" : rest.substr(0, last + 1));
        out->checksum_ok = cimd2_checksum(summed) == tail;
        rest = last == std::string::npos ? "" : rest.substr(0, last + 1);
    }
    size_t at = 0;
    while (at < rest.size()) {
        size_t end = rest.find(TAB, at);
        if (end == std::string::npos) end = rest.size();
        std::string f = rest.substr(at, end - at);
        // Splits at the first colon, so a value may contain more of them. Pieces without a numeric
        // field number are skipped but remain visible in raw.
        size_t c = f.find(':');
        if (c != std::string::npos && all_digits(f.substr(0, c)))
            out->fields.emplace_back(std::stoi(f.substr(0, c)), f.substr(c + 1));
        at = end + 1;
    }
    return true;
}

Cimd2Peer::~Cimd2Peer() {
    close();
    if (lfd_ >= 0) ::close(lfd_);
    if (ctx_) SSL_CTX_free(ctx_);
}

// Returns the port in host byte order, or -1 on failure. The one PEM file must hold both the
// certificate chain and the private key.
int Cimd2Peer::listen(const std::string &tls_keyfile) {
    lfd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    // The port in sa is zero at bind, so the system picks one; getsockname then writes it back
    // into sa.
    if (bind(lfd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || ::listen(lfd_, 4) != 0 ||
        getsockname(lfd_, reinterpret_cast<sockaddr *>(&sa), &len) != 0)
        return -1;
    if (!tls_keyfile.empty()) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        if (SSL_CTX_use_certificate_chain_file(ctx_, tls_keyfile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_, tls_keyfile.c_str(), SSL_FILETYPE_PEM) != 1)
            return -1;
    }
    return ntohs(sa.sin_port);
}

// The time limit covers the wait for a connection, not the TLS handshake. Call close() before
// accepting again, since fd_ and ssl_ are overwritten here.
bool Cimd2Peer::accept(int ms) {
    pollfd p{lfd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    fd_ = ::accept(lfd_, nullptr, nullptr);
    if (fd_ < 0) return false;
    if (ctx_) {
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        if (SSL_accept(ssl_) != 1) return false;
    }
    return true;
}

bool Cimd2Peer::connect(int port, bool tls) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(uint16_t(port));
    if (::connect(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) return false;
    if (tls) {
        if (!ctx_) ctx_ = SSL_CTX_new(TLS_client_method());
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        if (SSL_connect(ssl_) != 1) return false;
    }
    return true;
}

bool Cimd2Peer::send_raw(const std::string &bytes) {
    size_t off = 0;
    // A write may take only part of the bytes, so the loop goes on from the first unsent one.
    while (off < bytes.size()) {
        ssize_t n = ssl_ ? SSL_write(ssl_, bytes.data() + off, int(bytes.size() - off))
                         : ::write(fd_, bytes.data() + off, bytes.size() - off);
        if (n <= 0) return false;
        off += size_t(n);
    }
    return true;
}

// The checksum is correct here; a damaged frame is built with cimd2_frame or by hand and goes
// through send_raw.
bool Cimd2Peer::send(int op, int trn, const Cimd2Fields &fields) {
    return send_raw(cimd2_frame(op, trn, fields, smsci_));
}

bool Cimd2Peer::next(Cimd2Frame *out, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // Buffered input comes first, because one read can bring several frames.
        if (cimd2_take(in_, smsci_, out)) return true;
        // Bytes that OpenSSL has already decrypted no longer show up in poll on the socket, so
        // they are drained before waiting.
        if (ssl_ && SSL_pending(ssl_) > 0) {
            char buf[4096];
            int n = SSL_read(ssl_, buf, sizeof buf);
            if (n > 0) in_.append(buf, size_t(n));
            continue;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        end - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0 || fd_ < 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, int(left)) <= 0) continue;
        char buf[4096];
        ssize_t n = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : ::read(fd_, buf, sizeof buf);
        if (n <= 0) return false;
        in_.append(buf, size_t(n));
    }
}

// One deadline covers all the frames read, so skipped ones do not extend the wait. Skipped frames
// are lost to later calls.
bool Cimd2Peer::expect(int op, Cimd2Frame *out, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        end - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0 || !next(out, int(left))) return false;
        if (out->op == op) return true;
        // The reply reuses the request's trn so that the other side can match it. When op itself
        // is 40, the frame is returned unanswered by the line above.
        if (out->op == 40) send(90, out->trn);
    }
}

// Ends the connection but keeps the listening socket and ctx_, so accept can follow. TLS shutdown
// comes first because it still writes to the descriptor.
void Cimd2Peer::close() {
    if (ssl_) {
        SSL_shutdown(ssl_);
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace kuvtest
