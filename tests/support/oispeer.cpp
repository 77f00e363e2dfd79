// The tests' own OIS peer (see oispeer.h): a second reading of the frame layouts.
#include "support/oispeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace kuvtest {
namespace ois {

// Low byte first: le(0x0102, 2) gives the bytes 02 01. Bits above the width are dropped.
std::string le(uint32_t v, int width) {
    std::string s;
    for (int i = 0; i < width; i++) s += char((v >> (8 * i)) & 0xFF);
    return s;
}

// The caller makes sure that at + width lies within s; nothing is checked here.
uint32_t get_le(const std::string &s, size_t at, int width) {
    uint32_t v = 0;
    for (int i = width - 1; i >= 0; i--) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}

// The header is 10 bytes: trn (4), result, op, two zero bytes and the body length (2). The length
// leaves the header out, so a 5-byte body makes a 15-byte frame.
std::string frame(uint32_t trn, int result, int op, const std::string &body) {
    return le(trn, 4) + char(result) + char(op) + std::string(2, '\0') + le(body.size(), 2) + body;
}

std::string frame(const OisFrame &f) {
    return frame(f.trn, f.result, f.op, f.body);
}

// The length byte also counts the two bytes after it: "12345" with ton 1 and npi 1 gives 07 90 01
// and then the five digits. A negative ton or npi is sent as a zero byte.
std::string address(const std::string &addr, int ton, int npi) {
    std::string s;
    s += char(addr.size() + 2);
    s += char(ton < 0 ? 0 : 0x80 + ton * 16);
    s += char(npi < 0 ? 0 : npi);
    return s + addr;
}

// Only the user name has a length byte; the password simply fills the rest of the body.
std::string login(const std::string &user, const std::string &password6) {
    return char(user.size()) + user + password6;
}

std::string submit_body(const Submit &s) {
    std::string b = address(s.dest, s.dest_ton, s.dest_npi);
    b += char(s.dup);
    b += le(s.smeref, 4);
    b += char(s.priority);
    b += address(s.orig, s.orig_ton, s.orig_npi);
    b += char(s.vptype);
    // vptype decides what follows it: one byte for 2, fourteen digits for 1, nothing for other
    // values.
    if (s.vptype == 2) b += char(s.vprel);
    if (s.vptype == 1) b += "26010112000000";
    b += char(s.dcs);
    b += char(s.srr);
    b += char(s.pid);
    b += char(s.options);
    // A textsize of 0 or more is sent as given, so a test can announce a size that differs from
    // the byte count on the next line.
    b += char(s.textsize < 0 ? int(s.text.size()) : s.textsize);
    b += char(s.text.size());
    b += s.text;
    b += le(uint32_t(s.sublogical), 2);
    return b;
}

// Turns each byte into one or two characters below 0x80, so that pack7 loses nothing. For example
// 0x05 becomes ^E, 0x85 becomes ~E and 0xE9 becomes `i. The cases for 0x7F and 0xFF come before
// the ranges because the range rule for 0xFF would leave a 0x7F in the output.
std::string escape(const std::string &bytes) {
    std::string out;
    for (unsigned char b : bytes) {
        if (b == '\\' || b == '^' || b == '`' || b == '~') {
            out += '\\';
            out += char(b);
        } else if (b == 0x7F) {
            out += "^~";
        } else if (b == 0xFF) {
            out += "~~";
        } else if (b < 0x20) {
            out += '^';
            out += char(b | 0x40);
        } else if (b >= 0xA0) {
            out += '`';
            out += char(b & 0x7F);
        } else if (b >= 0x80) {
            out += '~';
            out += char(b - 0x40);
        } else {
            out += char(b);
        }
    }
    return out;
}

std::string unescape(const std::string &chars, bool *ok) {
    std::string out;
    *ok = true;
    for (size_t i = 0; i < chars.size(); i++) {
        char c = chars[i];
        if (c != '\\' && c != '^' && c != '`' && c != '~') {
            out += c;
            continue;
        }
        // A lead character with nothing after it makes the input invalid; what was decoded so far
        // is still returned.
        if (i + 1 == chars.size()) {
            *ok = false;
            break;
        }
        unsigned char n = static_cast<unsigned char>(chars[++i]);
        if (c == '\\')
            out += char(n);
        else if (c == '^')
            out += char(n == '~' ? 0x7F : n - 0x40);
        else if (c == '`')
            out += char(n + 0x80);
        else
            out += char(n == '~' ? 0xFF : n + 0x40);
    }
    return out;
}

// Bit by bit, least significant first: septet i occupies bits 7i .. 7i+6 of the stream.
std::string pack7(const std::string &chars) {
    // Rounded up to whole octets: 8 characters fill 7 octets, 9 need 8. Unused high bits of the
    // last octet stay zero.
    std::string out((chars.size() * 7 + 7) / 8, '\0');
    for (size_t i = 0; i < chars.size(); i++)
        for (int bit = 0; bit < 7; bit++)
            if ((static_cast<unsigned char>(chars[i]) >> bit) & 1) {
                // A character can straddle two octets: character 1 has its lowest bit at position
                // 7, the top of octet 0, and its other six in octet 1.
                size_t pos = i * 7 + size_t(bit);
                out[pos / 8] = char(static_cast<unsigned char>(out[pos / 8]) | (1u << (pos % 8)));
            }
    return out;
}

// The count must come from the caller, because 7 octets may hold 7 characters and padding or 8
// characters. If the octets run out, only the complete characters before that point are returned.
std::string unpack7(const std::string &octets, int count) {
    std::string out;
    for (int i = 0; i < count; i++) {
        int v = 0;
        for (int bit = 0; bit < 7; bit++) {
            size_t pos = size_t(i) * 7 + size_t(bit);
            if (pos / 8 >= octets.size()) return out;
            if ((static_cast<unsigned char>(octets[pos / 8]) >> (pos % 8)) & 1) v |= 1 << bit;
        }
        out += char(v);
    }
    return out;
}

std::string deliver_body(const std::string &dest, const std::string &orig, uint32_t smscref,
                         const std::string &text, int dcs, int addinfo) {
    std::string esc = escape(text);
    std::string packed = pack7(esc);
    std::string b = address(dest, 1, 1);
    b += le(smscref, 4);
    b += address(orig, 1, 1);
    b += char(dcs);
    b += char(0);  // PROTOCOLID
    b += char(addinfo);
    // Two sizes go out, first the escaped characters and then the packed octets: eight plain
    // letters give 8 and 7. The receiver needs the first to unpack and the second to find the end
    // of the text.
    b += char(esc.size());
    b += char(packed.size());
    b += packed;
    b += std::string(14, '0') + std::string(14, '0');
    return b;
}

namespace {
// A cursor over a body it only refers to, so the string must outlive it. A read past the end
// clears ok, which is never set again, and returns -1, 0 or an empty string; the caller can read
// all fields and test ok once.
struct Reader {
    const std::string &s;
    size_t at = 0;
    bool ok = true;
    int byte() {
        if (at >= s.size()) {
            ok = false;
            return -1;
        }
        return static_cast<unsigned char>(s[at++]);
    }
    uint32_t num(int width) {
        if (at + size_t(width) > s.size()) {
            ok = false;
            at = s.size();
            return 0;
        }
        uint32_t v = get_le(s, at, width);
        at += size_t(width);
        return v;
    }
    std::string bytes(size_t n) {
        if (at + n > s.size()) {
            ok = false;
            at = s.size();
            return "";
        }
        std::string v = s.substr(at, n);
        at += n;
        return v;
    }
    void addr(std::string &a, int &type, int &npi) {
        int len = byte();
        type = byte();
        npi = byte();
        // The length includes the type and npi bytes, so 7 means five digits. A length under 2, or
        // the -1 of a failed read, is taken as no digits.
        a = bytes(size_t(len < 2 ? 0 : len - 2));
    }
};
}  // namespace

// Reads the fields in wire order, so the order of these statements is the format. Op 9 has the
// layout deliver_body() writes; other ops are read as submissions.
Message parse_message(int op, const std::string &body) {
    Message m;
    Reader r{body};
    r.addr(m.dest, m.dest_type, m.dest_npi);
    if (op == 9) {
        m.ref = r.num(4);
        r.addr(m.orig, m.orig_type, m.orig_npi);
        m.dcs = r.byte();
        m.pid = r.byte();
        m.addinfo = r.byte();
        m.textsize = r.byte();
        // The text stays as it was sent. For a body from deliver_body() it is packed, and textsize
        // is the count that unpack7() needs before unescape().
        m.text = r.bytes(size_t(r.byte()));
        m.accepttime = r.bytes(14);
        m.invoketime = r.bytes(14);
    } else {
        m.dup = r.byte();
        m.ref = r.num(4);
        m.priority = r.byte();
        r.addr(m.orig, m.orig_type, m.orig_npi);
        m.vptype = r.byte();
        if (m.vptype == 2) m.vprel = r.byte();
        m.dcs = r.byte();
        m.srr = r.byte();
        m.pid = r.byte();
        m.options = r.byte();
        m.textsize = r.byte();
        m.text = r.bytes(size_t(r.byte()));
        m.tail = r.num(op == 15 ? 4 : 2);
    }
    // Bytes left over count as an error just like missing ones, so a field of the wrong width
    // shows up.
    m.ok = r.ok && r.at == body.size();
    return m;
}

}  // namespace ois

/* OisLink --------------------------------------------------------------------------------- */

OisLink::~OisLink() {
    close();
}

void OisLink::close() {
    if (fd_ >= 0) ::close(fd_);
    // Resetting the descriptor makes a second close harmless, as when the destructor follows an
    // explicit call.
    fd_ = -1;
}

bool OisLink::connect(int port) {
    close();
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
}

bool OisLink::send(const std::string &bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection
        // closed by the other side into a false result instead of a SIGPIPE that would end the
        // test program.
        ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += size_t(n);
    }
    return true;
}

// Collects bytes until one whole frame is there. Bytes beyond it stay in in_ for the next call,
// and a frame already buffered is returned even when ms is 0.
bool OisLink::next(OisFrame &out, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (in_.size() >= 10) {
            // The length sits at offset 8, so it can be read only once all 10 header bytes have
            // arrived.
            size_t len = ois::get_le(in_, 8, 2);
            if (in_.size() >= 10 + len) {
                out.trn = ois::get_le(in_, 0, 4);
                out.result = static_cast<unsigned char>(in_[4]);
                out.op = static_cast<unsigned char>(in_[5]);
                out.body = in_.substr(10, len);
                in_.erase(0, 10 + len);
                return true;
            }
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        end - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0 || fd_ < 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, int(left)) <= 0) continue;
        char buf[4096];
        ssize_t n = ::read(fd_, buf, sizeof buf);
        // The end of the stream and a read error look the same to the caller as a timeout.
        if (n <= 0) return false;
        in_.append(buf, size_t(n));
    }
}

// True once the other side has hung up. Data that arrives first is kept in in_, so next() can
// still return those frames afterwards.
bool OisLink::closed(int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        char buf[512];
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) return true;
        in_.append(buf, size_t(n));
    }
    return false;
}

/* OisSmsc --------------------------------------------------------------------------------- */

OisSmsc::OisSmsc() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at 0, so the system picks a free one and getsockname() tells which. If a
    // step fails, port_ is not set here.
    socklen_t sl = sizeof sa;
    if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 &&
        listen(listen_fd_, 4) == 0 &&
        getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&sa), &sl) == 0)
        port_ = ntohs(sa.sin_port);
    // Started last, because run() uses the listening socket straight away.
    thread_ = std::thread([this] { run(); });
}

OisSmsc::~OisSmsc() {
    stop_ = true;
    // run() waits in slices of 100 ms and then looks at stop_, so the join is short. The listening
    // socket is closed only after it, as the thread still polls it.
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::vector<OisFrame> OisSmsc::received() {
    std::lock_guard<std::mutex> g(mu_);
    return frames_;
}

bool OisSmsc::wait_for(int op, size_t n, int ms) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] {
        size_t k = 0;
        // Counts requests only (result 0) and everything since the start, so a frame that came
        // before the call counts too.
        for (const auto &f : frames_) k += f.op == op && f.result == 0;
        return k >= n;
    });
}

bool OisSmsc::inject(const std::string &bytes) {
    // Copied once, since run() may set it to -1 between the check and the send.
    int fd = conn_fd_;
    if (fd < 0) return false;
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
}

// Serves one connection at a time: it records each frame, then answers the requests among them. A
// new connection is accepted only after the current one has ended.
void OisSmsc::run() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        int fd = accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) continue;
        OisLink link(fd);
        conn_fd_ = fd;
        while (!stop_) {
            OisFrame f;
            if (!link.next(f, 100)) {
                // next() returns false both for a quiet link and for a closed one. Peeking tells
                // them apart without taking bytes that belong to the next frame.
                pollfd q{fd, POLLIN, 0};
                if (poll(&q, 1, 0) > 0) {
                    char c;
                    if (recv(fd, &c, 1, MSG_PEEK) <= 0) break;  // the gateway hung up
                }
                continue;
            }
            {
                // Recorded before the answer goes out, so a test that has seen the answer finds
                // the frame in received().
                std::lock_guard<std::mutex> g(mu_);
                frames_.push_back(f);
            }
            cv_.notify_all();
            // A frame with a nonzero result is itself an answer and gets none back.
            if (f.result != 0) continue;
            std::string body;
            if (f.op == 13) {
                body = char(login_result.load());
            } else if (f.op == 0 || f.op == 15) {
                int res = submit_result.load();
                body = char(res);
                // Only an accepted submission carries a reference and a 14-digit time; a refusal
                // is the result byte alone. With fixed_ref set, each one gets the same reference.
                if (res == 0) {
                    uint32_t ref = fixed_ref ? next_ref.load() : next_ref++;
                    body += ois::le(ref, 4) + std::string(14, '0');
                }
            } else if (f.op == 9) {
                body = char(0);
            }
            // The answer repeats the request's trn and op, so the sender can match it. An op
            // without a case above gets an empty body.
            link.send(ois::frame(f.trn, 1, f.op, body));
        }
        // Withdrawn before the close, so that a later inject() returns false rather than writing
        // to a descriptor number that may have been reused.
        conn_fd_ = -1;
        link.close();
    }
}

}  // namespace kuvtest
