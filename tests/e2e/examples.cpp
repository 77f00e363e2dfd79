// The README's example session, run as written: kuvd on a copy of examples/ (ports moved to
// free ones), the fake SMSC and the report receiver the README names, and every "$ " command
// of the README's session block run through the shell from the checkout, its output compared
// with the lines the README shows under it.
#include <gtest/gtest.h>
#include <ctype.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/kuvd_stand.h"
#include "support/nodepeer.h"
#include "support/ports.h"
#include "support/shell.h"
#include "support/testdir.h"

#ifndef KUVSEND_BIN
#error "KUVSEND_BIN names the kuvsend program under test"
#endif

namespace {

const std::string kSource = KUV_SOURCE_DIR;

std::string read_file(const std::string &path) {
    std::string out;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line);
        at = end + 1;
    }
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
}

void replace_all(std::string &s, const std::string &from, const std::string &to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

// One command of the README's session and the lines shown under it.
struct Step {
    std::string command;
    std::vector<std::string> shown;
};

// The fenced blocks of the README whose first line is a command ("$ ...").
std::vector<Step> readme_session() {
    std::vector<Step> steps;
    bool in_block = false, session = false;
    for (const std::string &line : lines_of(read_file(kSource + "/README.md"))) {
        if (line.rfind("```", 0) == 0) {
            in_block = !in_block;
            session = false;
            continue;
        }
        if (!in_block) continue;
        if (line.rfind("$ ", 0) == 0) {
            session = true;
            steps.push_back({line.substr(2), {}});
        } else if (session) {
            steps.back().shown.push_back(line);
        }
    }
    return steps;
}

// Whether the output shows what the README shows: the same lines, or, where the README has a
// line "...", the README's lines in their order among the output's.
bool shows(const std::vector<std::string> &out, const std::vector<std::string> &shown) {
    bool elided = false;
    for (const auto &l : shown) elided |= l == "...";
    if (!elided) return out == shown;
    size_t at = 0;
    for (const auto &l : shown) {
        if (l == "...") continue;
        while (at < out.size() && out[at] != l) at++;
        if (at == out.size()) return false;
        at++;
    }
    return true;
}

// The report receiver of examples/, run as the README says, on a port of the test's own.
class ReportReceiver {
   public:
    ReportReceiver(const kuvtest::TestDir &dir, int port) : out_(dir.file("reports.out")) {
        const std::string script = kSource + "/examples/report-receiver.py",
                          p = std::to_string(port);
        pid_ = fork();
        if (pid_ == 0) {
            int fd = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) dup2(fd, 1), dup2(fd, 2), close(fd);
            execlp("python3", "python3", script.c_str(), p.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 250 && !kuvtest::port_open(port); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ~ReportReceiver() {
        if (pid_ > 0) kill(pid_, SIGTERM), waitpid(pid_, nullptr, 0);
    }
    std::string text() const { return read_file(out_); }
    // The line of the report on the message id, waiting at most 30 s for it.
    std::string report_on(const std::string &id) const {
        for (int i = 0; i < 300; i++) {
            for (const auto &l : lines_of(text()))
                if (l.find(" DLRID=" + id + " ") != std::string::npos) return l;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return "";
    }

   private:
    std::string out_;
    pid_t pid_ = -1;
};

class Examples : public ::testing::Test {
   protected:
    void SetUp() override {
        std::string why = kuvtest::NodePeer::missing();
        if (!why.empty()) GTEST_SKIP() << why;
    }
    static int key() { return 0x6b000000 | ((getpid() & 0xffff) << 8); }

    // The example's ports and the free ones that stand for them here.
    std::map<std::string, std::string> ports;
    std::unique_ptr<kuvtest::NodePeer> smsc;
    std::unique_ptr<kuvtest::KuvdStand> kuvd;
    std::unique_ptr<ReportReceiver> reports;

    // Each example port moves once, where it stands as a whole number: a free port that
    // begins with another example port (27773 after 2777) is not moved again.
    std::string moved(const std::string &text) const {
        std::string out;
        for (size_t at = 0; at < text.size();) {
            bool done = false;
            for (const auto &[from, to] : ports) {
                for (const std::string lead : {"127.0.0.1:", "PORT="}) {
                    size_t end = at + lead.size() + from.size();
                    if (text.compare(at, lead.size(), lead) != 0 ||
                        text.compare(at + lead.size(), from.size(), from) != 0 ||
                        (end < text.size() && isdigit((unsigned char)text[end])))
                        continue;
                    out += lead + to;
                    at = end;
                    done = true;
                    break;
                }
                if (done) break;
            }
            if (!done) out += text[at++];
        }
        return out;
    }
    // The fake SMSC, the report receiver and kuvd on a copy of examples/ with its ports
    // moved; edit changes the copied server.cfg first.
    void start(const std::function<void(std::string &)> &edit = nullptr) {
        int smsc_port = kuvtest::free_port();
        smsc = std::make_unique<kuvtest::NodePeer>(
            "smpp-load.js",
            std::vector<std::string>{"smsc", "port=" + std::to_string(smsc_port), "log=1"});
        std::string line;
        ASSERT_TRUE(smsc->until("listening", line, 15000));
        kuvd = std::make_unique<kuvtest::KuvdStand>(key(), smsc_port);
        ports = {{"2775", std::to_string(kuvd->in_port())},
                 {"2776", std::to_string(smsc_port)},
                 {"2777", std::to_string(kuvtest::free_port())},
                 {"8800", std::to_string(kuvtest::free_port())},
                 {"8801", std::to_string(kuvtest::free_port())},
                 {"2525", std::to_string(kuvtest::free_port())}};
        std::string cfg = read_file(kSource + "/examples/server.cfg");
        ASSERT_NE(cfg.find("CONNECTOR web <"), std::string::npos);
        if (edit) edit(cfg);
        kuvd->dir().write("server.cfg", "SHMKEY=" + std::to_string(key()) + "\n" + moved(cfg));
        for (const char *f : {"users.txt", "routing.txt", "client.cfg"})
            kuvd->dir().write(f, moved(read_file(kSource + "/examples/" + f)));
        reports = std::make_unique<ReportReceiver>(kuvd->dir(), std::stoi(ports["8801"]));
        ASSERT_TRUE(kuvd->start()) << kuvd->dir().read("kuvd.out");
        for (const char *p : {"2777", "8800", "2525"}) {
            int port = std::stoi(ports[p]);
            for (int i = 0; i < 250 && !kuvtest::port_open(port); i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ASSERT_TRUE(kuvtest::port_open(port)) << p << "\n" << kuvd->dir().read("log/general");
        }
    }
    // A README command made to reach this stand: its ports, the base directory and the tools.
    std::string adapt(std::string command) const {
        command = moved(command);
        replace_all(command, "$PWD/examples", kuvd->dir().path());
        std::string tools = KUVSEND_BIN;
        replace_all(command, "build/release/tools/", tools.substr(0, tools.rfind('/') + 1));
        return command;
    }
    // The texts the fake SMSC printed ("S <text>") until one begins with last.
    std::vector<std::string> smsc_texts(const std::string &last) {
        std::string line;
        EXPECT_TRUE(smsc->until("S " + last, line, 30000)) << kuvd->dir().read("log/general");
        std::vector<std::string> texts;
        for (const auto &l : smsc->seen())
            if (l.rfind("S ", 0) == 0) texts.push_back(l.substr(2));
        if (line.rfind("S ", 0) == 0) texts.push_back(line.substr(2));
        return texts;
    }
};

TEST_F(Examples, TheReadmeSessionRunsAsWritten) {
    start();
    std::vector<Step> steps = readme_session();
    ASSERT_GE(steps.size(), 6u) << "the README's session block";
    std::string env;  // the session's exports, for the commands after them
    int curls = 0, tools = 0, mails = 0;
    for (const Step &s : steps) {
        std::string cmd = adapt(s.command);
        if (cmd.rfind("export ", 0) == 0) {
            env += cmd + "; ";
            continue;
        }
        curls += cmd.rfind("curl ", 0) == 0;
        tools += cmd.find("kuvsend") != std::string::npos;
        mails += cmd.rfind("swaks ", 0) == 0;
        int status = -1;
        // Standard error apart, as at a terminal (curl's progress meter goes there).
        std::string err = kuvd->dir().file("command.err");
        std::string out = kuvtest::shell_output(
            "cd '" + kSource + "' && " + env + cmd + " 2>'" + err + "'", &status);
        EXPECT_EQ(status, 0) << cmd << "\n" << out << read_file(err);
        EXPECT_TRUE(shows(lines_of(out), s.shown)) << cmd << "\ngave:\n" << out;
        // A report takes an id of its own when it comes back: the next command's ids are the
        // README's only once it has come.
        if (cmd.find("DLR=1") != std::string::npos) {
            std::string id = out.substr(0, out.find('\n'));
            std::string report = reports->report_on(id);
            EXPECT_NE(report.find(" MSGTYPE=5 "), std::string::npos) << report;
            EXPECT_NE(report.find(" STATUS=1 "), std::string::npos) << report;
        }
    }
    EXPECT_GE(curls, 3);
    EXPECT_EQ(tools, 1);
    EXPECT_EQ(mails, 1);
    // Every text reached the message centre as it was written, the UTF-8 ones included.
    std::vector<std::string> texts = smsc_texts("Hello by mail");
    for (const char *t : {"Hello world", "Grüße aus Köln", "Grüße", "Report please",
                          "Hello from kuvsend", "Hello by mail"}) {
        bool found = false;
        for (const auto &x : texts) found |= x == t;
        EXPECT_TRUE(found) << t;
    }
}

// In a fresh clone the npm packages of the fake SMSC come with scripts/setup: the README's
// commands that start the example's peers name that step before the SMSC.
TEST(ExamplesReadme, TheSetUpComesBeforeTheFakeSmsc) {
    std::vector<std::string> lines = lines_of(read_file(kSource + "/README.md"));
    size_t setup = lines.size(), smsc = lines.size();
    for (size_t i = 0; i < lines.size(); i++) {
        if (lines[i] == "    scripts/setup" && setup == lines.size()) setup = i;
        if (lines[i].rfind("    node tests/support/node/smpp-load.js smsc", 0) == 0 &&
            smsc == lines.size())
            smsc = i;
    }
    ASSERT_LT(smsc, lines.size()) << "the README starts no fake SMSC";
    EXPECT_LT(setup, smsc) << "the README starts the fake SMSC before anything installed it";
}

// A request to /bin/send that forgets MESSAGE, or leaves it empty, sends nothing: the
// example's web connector has REJECT_EMPTY. Each is answered with result 11, and the
// message centre sees only the message after them.
TEST_F(Examples, SendWithoutMessageIsRefused) {
    start();
    const std::string send = "curl -s 'http://127.0.0.1:" + ports["8800"] +
                             "/bin/send?USERNAME=web&PASSWORD=chg-me-w&DESTADDR=4912345678";
    for (const char *message : {"", "&MESSAGE=", "&MESSAGE=&DLR=1"}) {
        SCOPED_TRACE(message);
        EXPECT_EQ(kuvtest::shell_output(send + message + "'"),
                  "-1\n11\nEmpty message body not allowed.\r\n");
    }
    std::string out = kuvtest::shell_output(send + "&MESSAGE=after'");
    EXPECT_EQ(out.substr(out.find('\n')), "\n0\nOK\r\n") << out;
    for (const std::string &t : smsc_texts("after")) EXPECT_EQ(t, "after");
}

// The UTF-8 bytes of the ISO-8859-1 reading of text: what UTF-8 text turns into when it is
// read as ISO-8859-1.
std::string as_latin1(const std::string &text) {
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x80) {
            out += char(c);
        } else {
            out += char(0xc0 | (c >> 6));
            out += char(0x80 | (c & 0x3f));
        }
    }
    return out;
}

// Form text is read in the connector's incoming character code whatever the Content-Type
// says: ISO-8859-1 once the example's DEFAULT_CHARCODE_TEXT_IN line is gone, unless the
// request names CHARCODE=UTF8 or comes as JSON.
TEST_F(Examples, FormTextIsReadInTheConnectorsCharacterCode) {
    start([](std::string &cfg) {
        size_t at = cfg.find("DEFAULT_CHARCODE_TEXT_IN=UTF8\n");
        ASSERT_NE(at, std::string::npos);
        cfg.erase(at, strlen("DEFAULT_CHARCODE_TEXT_IN=UTF8\n"));
    });
    const std::string text = "Grüße aus Köln";
    const std::string form = "-d USERNAME=web -d PASSWORD=chg-me-w -d DESTADDR=4912345678 ";
    struct {
        std::string args, reaches;
    } cases[] = {
        {form +
             "-H 'Content-Type: application/x-www-form-urlencoded; charset=utf-8' "
             "--data-urlencode 'MESSAGE=" +
             text + " 1'",
         as_latin1(text + " 1")},
        {form + "-d CHARCODE=UTF8 --data-urlencode 'MESSAGE=" + text + " 2'", text + " 2"},
        {"-H 'Content-Type: application/json' -d '{\"USERNAME\": \"web\", \"PASSWORD\": "
         "\"chg-me-w\", \"DESTADDR\": \"4912345678\", \"MESSAGE\": \"" +
             text + " 3\"}'",
         text + " 3"},
    };
    for (const auto &c : cases) {
        std::string out = kuvtest::shell_output("curl -s " + c.args +
                                                " http://127.0.0.1:" + ports["8800"] + "/bin/send");
        EXPECT_EQ(out.substr(out.find('\n')), "\n0\nOK\r\n") << c.args << "\n" << out;
    }
    std::vector<std::string> texts = smsc_texts(text + " 3");
    for (const auto &c : cases) {
        bool found = false;
        for (const auto &x : texts) found |= x == c.reaches;
        EXPECT_TRUE(found) << c.reaches;
    }
}

// A text longer than LONGMESSAGE parts of the outgoing connector: cut, with TRUNCATE in its
// log, by default; refused with LONGMODE=REJECT (REJECT, and a failed report). The sender is
// answered OK either way: the text is split when it is sent.
TEST_F(Examples, LongTextsAreCutOrRefused) {
    struct {
        const char *mode, *logged, *status;
    } cases[] = {
        {"", "TRUNCATE ERR (info=\"0 Truncated\")", " STATUS=1 "},
        {"LONGMODE=REJECT", "REJECT ERR (info=\"18\")", " STATUS=3 "},
    };
    std::string text;
    for (int i = 0; i < 200; i++) text += "part" + std::to_string(i % 10);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        start([&](std::string &cfg) {
            if (!*c.mode) return;
            size_t at = cfg.find(std::string("#") + c.mode + "\n");
            ASSERT_NE(at, std::string::npos);
            cfg.erase(at, 1);
        });
        std::string out = kuvtest::shell_output(
            "curl -s 'http://127.0.0.1:" + ports["8800"] +
            "/bin/send?USERNAME=web&PASSWORD=chg-me-w&DESTADDR=4912345678&DLR=1&MESSAGE=" + text +
            "'");
        ASSERT_EQ(out.substr(out.find('\n')), "\n0\nOK\r\n") << out;
        std::string report = reports->report_on(out.substr(0, out.find('\n')));
        EXPECT_NE(report.find(c.status), std::string::npos) << report;
        std::string log = kuvd->dir().read("log/connector.smsc");
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        // Cut: the first four parts went out, no fifth.
        EXPECT_EQ(log.find("(pdu=4/4)") != std::string::npos, !*c.mode) << log;
        EXPECT_EQ(log.find("(pdu=5/"), std::string::npos) << log;
        kuvd.reset();
        reports.reset();
        smsc.reset();
    }
}

}  // namespace
