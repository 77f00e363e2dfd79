// The configuration store read end to end: server.cfg lines and KUV_ variables go in, typed
// values, log lines and accept/reject decisions come out; then the getters, INHERIT chains and
// the swap of the current configuration under concurrent readers.
#include "foundation/dynconf3.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/url.h"
#include "support/logcapture.h"
#include "support/testdir.h"

namespace {

// The shared capture, with every level let through and a few lookups over the messages.
class LogCapture {
   public:
    LogCapture() { xloglevel = XLOG_DEBUG2; }
    bool has(const std::string &msg) const { return count(msg) > 0; }
    int count(const std::string &msg) const {
        int n = 0;
        for (const auto &m : cap_.messages())
            if (m == msg) ++n;
        return n;
    }
    bool contains(const std::string &part) const { return cap_.contains(part); }
    std::string all() const {
        std::string s;
        for (const auto &m : cap_.messages()) s += m;
        return s;
    }
    void clear() { cap_.clear(); }

   private:
    kuvtest::LogCapture cap_;
};

class Conf : public ::testing::Test {
   protected:
    void SetUp() override { dynconf3_init(); }
    void TearDown() override {
        dynconf3_destroy();
        for (const auto &n : env_) unsetenv(n.c_str());
    }
    // Environment variables must be set before the first configuration of a store's life.
    void env(const std::string &name, const std::string &value) {
        setenv(name.c_str(), value.c_str(), 1);
        env_.push_back(name);
    }
    dynconf3_t *build(const std::string &cfg) {
        dir.write("server.cfg", cfg);
        return dynconf3_new();
    }
    std::string str(dynconf3_t *dc, conf_name_t name) {
        vbuf_t *b = nullptr;
        dynconf3_get_string_value(dc, name, &b);
        std::string s(vbuf_tostring(b), vbuf_length(b));
        vbuf_destroy(b);
        return s;
    }
    static std::string sstr(conf_section_t *s, conf_name_t name, int *found = nullptr) {
        vbuf_t *b = nullptr;
        dynconf3_section_get_string_value_or_empty(s, name, &b, found);
        std::string r = b ? std::string(vbuf_tostring(b), vbuf_length(b)) : "<null>";
        vbuf_destroy(b);
        return r;
    }
    static std::vector<std::string> strings(conf_section_t *s, conf_name_t name) {
        pbuf_t *p = pbuf_create(4, 0, [](void *v) { vbuf_destroy(static_cast<vbuf_t *>(v)); });
        dynconf3_section_append_pbuf(s, name, CONF_TYPE_STRING, p);
        std::vector<std::string> r;
        for (int i = 0; i < pbuf_size(p); ++i)
            r.push_back(vbuf_tostring((vbuf_t *)pbuf_getat(p, i)));
        pbuf_free(p);
        return r;
    }

    kuvtest::TestDir dir;
    LogCapture log;
    std::vector<std::string> env_;
};

/* ---- the line table ---------------------------------------------------------------------- */

struct LineCase {
    const char *name;
    std::string cfg;  // whole server.cfg
    bool accepted;
    std::string message;    // an exact log message expected ("" none)
    conf_section_no_t sec;  // where to read the value (GENERAL: no section)
    const char *section;    // section name
    conf_name_t option;
    long long_value;   // expected first long value when accepted
    std::string text;  // expected text when accepted ("-" not checked)
};

std::string parse_failed(int row, const std::string &path, const std::string &line) {
    return "config_reader_read: Parse failed on row " + std::to_string(row) + " in file " + path +
           ": `" + line + "'\n";
}

TEST_F(Conf, GoodAndBadLines) {
    const std::string set = "conf_entry_set: option `";
    const LineCase cases[] = {
        {"loglevel name", "LOGLEVEL=DEBUG\n", true, "", CONF_SECTION_GENERAL, "", CONF_LOGLEVEL, 5,
         "-"},
        {"loglevel unknown name", "LOGLEVEL=FATAL\n", true, "", CONF_SECTION_GENERAL, "",
         CONF_LOGLEVEL, 3, "-"},
        {"loglevel is case-sensitive", "LOGLEVEL=debug\n", true, "", CONF_SECTION_GENERAL, "",
         CONF_LOGLEVEL, 3, "-"},
        {"connector loglevel as a number", "CONNECTOR a <\nLOGLEVEL=6\n>\n", true, "",
         CONF_SECTION_CONNECTOR, "a", CONF_CONNECTOR_LOGLEVEL, 6, "-"},
        {"string without =", "CONNECTOR a <\nWINDOWSIZE\n>\n", false,
         set + "WINDOWSIZE' cannot be empty\n", CONF_SECTION_CONNECTOR, "a",
         CONF_CONNECTOR_WINDOWSIZE, 0, "-"},
        {"string with = and nothing", "CONNECTOR a <\nWINDOWSIZE=\n>\n", false,
         set + "WINDOWSIZE' cannot be an empty string\n", CONF_SECTION_CONNECTOR, "a",
         CONF_CONNECTOR_WINDOWSIZE, 0, "-"},
        {"optional string without =", "CONNECTOR a <\nPASSWORD\n>\n", true, "",
         CONF_SECTION_CONNECTOR, "a", CONF_CONNECTOR_PASSWORD, 0, ""},
        {"optional string empty", "CONNECTOR a <\nPASSWORD=\n>\n", true, "", CONF_SECTION_CONNECTOR,
         "a", CONF_CONNECTOR_PASSWORD, 0, ""},
        {"boolean bare", "DEBUG\n", true, "", CONF_SECTION_GENERAL, "", CONF_DEBUG, 1, "-"},
        {"boolean empty", "DEBUG=\n", true, "", CONF_SECTION_GENERAL, "", CONF_DEBUG, 1, "-"},
        {"boolean 0", "DEBUG=0\n", true, "", CONF_SECTION_GENERAL, "", CONF_DEBUG, 0, "-"},
        {"boolean yes", "DEBUG=yes\n", false, set + "DEBUG' has invalid boolean value `yes'\n",
         CONF_SECTION_GENERAL, "", CONF_DEBUG, 0, "-"},
        {"integer hex", "CMREXPIRE=0x10\n", true, "", CONF_SECTION_GENERAL, "", CONF_CMREXPIRE, 16,
         "-"},
        {"integer octal", "CMREXPIRE=010\n", true, "", CONF_SECTION_GENERAL, "", CONF_CMREXPIRE, 8,
         "-"},
        {"integer negative", "CMREXPIRE=-7\n", true, "", CONF_SECTION_GENERAL, "", CONF_CMREXPIRE,
         -7, "-"},
        {"integer empty", "CMREXPIRE=\n", true, "", CONF_SECTION_GENERAL, "", CONF_CMREXPIRE, 0,
         "-"},
        {"integer trailing text", "CMREXPIRE=12abc\n", false,
         set + "CMREXPIRE' has invalid integer value `12abc'\n", CONF_SECTION_GENERAL, "",
         CONF_CMREXPIRE, 0, "-"},
        {"integer at the limit", "CMREXPIRE=9223372036854775807\n", false,
         set + "CMREXPIRE' has invalid integer value `9223372036854775807'\n", CONF_SECTION_GENERAL,
         "", CONF_CMREXPIRE, 0, "-"},
        {"non-negative refuses -1", "DLRSSIZE=-1\n", false,
         set + "DLRSSIZE' has invalid integer value `-1'\n", CONF_SECTION_GENERAL, "",
         CONF_DLRSSIZE, 0, "-"},
        {"SHMKEY 0 is the default key", "SHMKEY=0\n", true, "", CONF_SECTION_GENERAL, "",
         CONF_SHMKEY, 0, "-"},
        {"SHMKEY hex", "SHMKEY=0x1234\n", true, "", CONF_SECTION_GENERAL, "", CONF_SHMKEY, 0x1234,
         "-"},
        {"TON 255", "CONNECTOR a <\nFORCE_SOURCEADDRTON=255\n>\n", true, "", CONF_SECTION_CONNECTOR,
         "a", CONF_CONNECTOR_FORCE_SOURCEADDRTON, 255, "-"},
        {"TON -1", "CONNECTOR a <\nFORCE_SOURCEADDRTON=-1\n", false,
         set + "FORCE_SOURCEADDRTON' has invalid integer value `-1' (parsed as -1)\n",
         CONF_SECTION_CONNECTOR, "a", CONF_CONNECTOR_FORCE_SOURCEADDRTON, 0, "-"},
        {"NPI 256", "CONNECTOR a <\nFORCE_DESTADDRNPI=256\n", false,
         set + "FORCE_DESTADDRNPI' has invalid integer value `256' (parsed as 256)\n",
         CONF_SECTION_CONNECTOR, "a", CONF_CONNECTOR_FORCE_DESTADDRNPI, 0, "-"},
        {"cluster address with options", "ZENTRAX_ME=127.0.0.1:7001, secret=s, rsa=k\n", true, "",
         CONF_SECTION_GENERAL, "", CONF_ZENTRAX_ME, 0, "127.0.0.1:7001, secret=s, rsa=k"},
        {"cluster address with options, bad port", "ZENTRAX_PEER=127.0.0.1:99999,secret=s\n", false,
         "", CONF_SECTION_GENERAL, "", CONF_ZENTRAX_PEER, 0, "-"},
        {"cluster address, port named in the refusal", "ZENTRAX_PEER=127.0.0.1:99999,secret=s\n",
         false, set + "ZENTRAX_PEER' has port `99999', not a number from 1 to 65535\n",
         CONF_SECTION_GENERAL, "", CONF_ZENTRAX_PEER, 0, "-"},
        {"address that does not parse", "ZENTRAX_LISTEN=[::1]x\n", false,
         set + "ZENTRAX_LISTEN' has invalid address `[::1]x'\n", CONF_SECTION_GENERAL, "",
         CONF_ZENTRAX_LISTEN, 0, "-"},
        {"other addresses take no options", "ZENTRAX_LISTEN=127.0.0.1:7001,secret=s\n", false, "",
         CONF_SECTION_GENERAL, "", CONF_ZENTRAX_LISTEN, 0, "-"},
        {"port number", "DB d <\nTYPE=MYSQL\nPORT=3306\n>\n", true, "", CONF_SECTION_DB, "d",
         CONF_DB_PORT, 3306, "-"},
        {"port above 65535", "DB d <\nTYPE=MYSQL\nPORT=70000\n", false,
         set + "PORT' has unrecognized port `70000'\n", CONF_SECTION_DB, "d", CONF_DB_PORT, 0, "-"},
        {"port 0", "DOMAIN x <\nPORT=0\n", false, set + "PORT' has unrecognized port `0'\n",
         CONF_SECTION_DOMAIN, "x", CONF_DOMAIN_PORT, 0, "-"},
        {"port unknown service", "DOMAIN x <\nPORT=no-such-service-here\n", false,
         set + "PORT' has unrecognized port `no-such-service-here'\n", CONF_SECTION_DOMAIN, "x",
         CONF_DOMAIN_PORT, 0, "-"},
        {"float with text after", "DLR_DELAY=1.5abc\n", true, "", CONF_SECTION_GENERAL, "",
         CONF_DLR_DELAY, 0, "1.5abc"},
        {"float out of range", "DLR_DELAY=1e999\n", false,
         set + "DLR_DELAY' has invalid decimal value `1e999'\n", CONF_SECTION_GENERAL, "",
         CONF_DLR_DELAY, 0, "-"},
        {"charcode name", "DEFAULT_CHARCODE_TEXT=utf-8\n", true, "", CONF_SECTION_GENERAL, "",
         CONF_DEFAULT_CHARCODE_TEXT, 32, "-"},
        {"charcode unknown is 0", "DEFAULT_CHARCODE_TEXT=latin\n", true,
         set + "DEFAULT_CHARCODE_TEXT' has invalid value `latin'\n", CONF_SECTION_GENERAL, "",
         CONF_DEFAULT_CHARCODE_TEXT, 0, "-"},
        {"status name", "DLR_EXPIRES_STATUS=delivered\n", true, "", CONF_SECTION_GENERAL, "",
         CONF_DLR_EXPIRES_STATUS, 1, "-"},
        {"status 0 is UNKNOWN", "DLR_EXPIRES_STATUS=0\n", true,
         set + "DLR_EXPIRES_STATUS' has invalid value `0'\n", CONF_SECTION_GENERAL, "",
         CONF_DLR_EXPIRES_STATUS, 11, "-"},
        {"ssl version", "SSL_MIN_PROTO=TLS1_2\n", true, "", CONF_SECTION_GENERAL, "",
         CONF_SSL_MIN_PROTO, 0x303, "-"},
        {"ssl version case", "SSL_MIN_PROTO=tls1_2\n", false,
         set + "SSL_MIN_PROTO' has invalid value `tls1_2'\n", CONF_SECTION_GENERAL, "",
         CONF_SSL_MIN_PROTO, 0, "-"},
        {"unknown keyword", "NOSUCHKEYWORD=1\n", false,
         "dc3_add_value: unknown keyword `NOSUCHKEYWORD'\n", CONF_SECTION_GENERAL, "", CONF_NO_NAME,
         0, "-"},
        {"blanks around = name another keyword", "LOGLEVEL = INFO\n", false,
         "dc3_add_value: unknown keyword `LOGLEVEL '\n", CONF_SECTION_GENERAL, "", CONF_NO_NAME, 0,
         "-"},
        {"no longer used", "DNSTHREADS=4\n", true,
         "dc3_add_value: keyword `DNSTHREADS' is no longer used and can safely be removed from the "
         "configuration\n",
         CONF_SECTION_GENERAL, "", CONF_NO_NAME, 0, "-"},
        {"INSTANCES is not GENERAL", "INSTANCES=2\n", false,
         "dc3_add_value: unknown keyword `INSTANCES'\n", CONF_SECTION_GENERAL, "", CONF_NO_NAME, 0,
         "-"},
        {"INSTANCES in a PLUGIN", "PLUGIN p <\nINSTANCES=2\n>\n", true, "", CONF_SECTION_PLUGIN,
         "p", CONF_PLUGIN_INSTANCES, 2, "-"},
        {"RETRYTIME of DOMAIN", "DOMAIN x <\nRETRYTIME=9\n>\n", true, "", CONF_SECTION_DOMAIN, "x",
         CONF_DOMAIN_RETRYTIME, 9, "-"},
        {"RETRYTIME of CONNECTOR", "CONNECTOR x <\nRETRYTIME=9\n>\n", true, "",
         CONF_SECTION_CONNECTOR, "x", CONF_CONNECTOR_RETRYTIME, 9, "-"},
        {"hash inside a value", "CONNECTOR a <\nNOTE=a#b\n>\n", true, "", CONF_SECTION_CONNECTOR,
         "a", CONF_CONNECTOR_NOTE, 0, "a#b"},
        {"hash after blank is a comment", "CONNECTOR a <\nNOTE=a b #c #d\n>\n", true, "",
         CONF_SECTION_CONNECTOR, "a", CONF_CONNECTOR_NOTE, 0, "a b #c"},
        {"comment lines and section comments",
         "# top\nCONNECTOR a <  # here\nNOTE=x\n>  # end\n=ignored\n", true, "",
         CONF_SECTION_CONNECTOR, "a", CONF_CONNECTOR_NOTE, 0, "x"},
        {"section type word unknown", "LOGLEVEL=INFO\n\nFOO x <\n", false, "", CONF_SECTION_GENERAL,
         "", CONF_NO_NAME, 0, "-"},
        {"mandatory LIMIT missing", "THROTTLE t <\nKEYS=SOURCEADDR\nTIMESPAN=1m\n>\n", false,
         "dynconf3_verify_mandatory_options: section `t' is missing the mandatory option `LIMIT'\n",
         CONF_SECTION_GENERAL, "", CONF_NO_NAME, 0, "-"},
        {"mandatory all there", "THROTTLE t <\nKEYS=SOURCEADDR\nTIMESPAN=1m\nLIMIT=10\n>\n", true,
         "", CONF_SECTION_THROTTLE, "t", CONF_THROTTLE_LIMIT, 10, "-"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        dynconf3_t *dc = build(c.cfg);
        EXPECT_EQ(dc != nullptr, c.accepted) << log.all();
        if (!c.message.empty()) {
            EXPECT_TRUE(log.has(c.message)) << log.all();
        }
        if (dc && c.option != CONF_NO_NAME) {
            conf_section_t *s = c.sec == CONF_SECTION_GENERAL
                                    ? nullptr
                                    : dynconf3_find_section(dc, c.sec, c.section);
            if (c.sec == CONF_SECTION_GENERAL) {
                EXPECT_EQ(dynconf3_get_long_value(dc, c.option, -999), c.long_value);
                if (c.text != "-") {
                    EXPECT_EQ(str(dc, c.option), c.text);
                }
            } else {
                ASSERT_NE(s, nullptr);
                EXPECT_EQ(dynconf3_section_get_long_value(s, c.option, -999), c.long_value);
                if (c.text != "-") {
                    EXPECT_EQ(sstr(s, c.option), c.text);
                }
            }
        }
        if (!c.accepted && c.option != CONF_NO_NAME) {
            // The first refused line is named with its row and the line as read.
            EXPECT_TRUE(log.contains("config_reader_read: Parse failed on row ")) << log.all();
        }
        dynconf3_free(dc);
    }
}

TEST_F(Conf, ParseFailedNamesRowFileAndLine) {
    EXPECT_EQ(build("LOGLEVEL=INFO\n\nFOO x <\nLOGLEVEL=DEBUG\n"), nullptr);
    EXPECT_TRUE(log.has(parse_failed(3, dir.file("server.cfg"), "FOO x <"))) << log.all();
    // Reading stopped at the bad line.
    EXPECT_FALSE(log.contains("`LOGLEVEL' (key 400) to `DEBUG'"));
}

TEST_F(Conf, ParseFailedHidesSecrets) {
    // A password in the wrong place is refused, and the refusal does not show it.
    EXPECT_EQ(build("LOGLEVEL=INFO\nPASSWORD=hunter2\n"), nullptr);
    EXPECT_TRUE(log.has(parse_failed(2, dir.file("server.cfg"), "PASSWORD=********"))) << log.all();
    EXPECT_EQ(log.all().find("hunter2"), std::string::npos);
}

TEST_F(Conf, FloatKeepsItsText) {
    dynconf3_t *dc = build("DLR_DELAY=2.25x\nPROFILING_THRESHOLD=abc\n");
    ASSERT_NE(dc, nullptr);
    EXPECT_DOUBLE_EQ(dynconf3_get_float_value(dc, CONF_DLR_DELAY, -1), 2.25);
    EXPECT_EQ(str(dc, CONF_DLR_DELAY), "2.25x");
    EXPECT_DOUBLE_EQ(dynconf3_get_float_value(dc, CONF_PROFILING_THRESHOLD, -1), 0);
    EXPECT_DOUBLE_EQ(dynconf3_get_float_value(dc, CONF_NODEID, -1), -1);
    dynconf3_free(dc);
}

TEST_F(Conf, PortByServiceName) {
    struct servent *se = getservbyname("smtp", "tcp");
    if (!se) GTEST_SKIP() << "no services database on this machine";
    int expect = ntohs(se->s_port);
    dynconf3_t *dc = build("DB d <\nTYPE=MYSQL\nPORT=smtp\n>\n");
    ASSERT_NE(dc, nullptr) << log.all();
    conf_section_t *s = dynconf3_find_section(dc, CONF_SECTION_DB, "d");
    EXPECT_EQ(dynconf3_section_get_long_value(s, CONF_DB_PORT, 0), expect);
    dynconf3_free(dc);
}

TEST_F(Conf, PathTypes) {
    dir.write("routes.txt", "x\n");
    dir.write("perl.sh", "#!/bin/sh\n");
    chmod(dir.file("perl.sh").c_str(), 0644);

    dynconf3_t *dc = build("ROUTING=routes.txt\n");
    ASSERT_NE(dc, nullptr) << log.all();
    EXPECT_EQ(str(dc, CONF_ROUTING), dir.file("routes.txt"));
    dynconf3_free(dc);

    dc = build("ROUTING=" + dir.file("routes.txt") + "\n");
    ASSERT_NE(dc, nullptr);
    EXPECT_EQ(str(dc, CONF_ROUTING), dir.file("routes.txt"));
    dynconf3_free(dc);

    log.clear();
    EXPECT_EQ(build("ROUTING=missing.txt\n"), nullptr);
    EXPECT_TRUE(log.has("conf_entry_set: option `ROUTING' refers to file `" +
                        dir.file("missing.txt") + "', which cannot be opened (errno=2)\n"))
        << log.all();

    log.clear();
    EXPECT_EQ(build("PERL_SERVER=perl.sh\n"), nullptr);
    EXPECT_TRUE(log.has("conf_entry_set: option `PERL_SERVER' refers to file `" +
                        dir.file("perl.sh") + "', which is not executable\n"))
        << log.all();
    chmod(dir.file("perl.sh").c_str(), 0755);
    dc = build("PERL_SERVER=perl.sh\n");
    ASSERT_NE(dc, nullptr) << log.all();
    EXPECT_EQ(str(dc, CONF_PERL_SERVER), dir.file("perl.sh"));
    dynconf3_free(dc);

    // The only directory keyword is retired: accepted with its notice, nothing stored.
    log.clear();
    dc = build("YOQ_SOCKET_DIR=nowhere/\n");
    ASSERT_NE(dc, nullptr);
    EXPECT_TRUE(
        log.has("dc3_add_value: keyword `YOQ_SOCKET_DIR' is no longer used and can "
                "safely be removed from the configuration\n"));
    EXPECT_EQ(str(dc, CONF_YOQ_SOCKET_DIRECTORY), "");
    dynconf3_free(dc);
}

// A readable file that belongs to someone else: opening it with O_NOATIME is refused (EPERM),
// which must not make the configuration invalid. As root nothing is refused, so the check then
// runs in a child that has given up root.
TEST_F(Conf, FileOfAnotherOwnerIsAccepted) {
    const char *path = "/etc/passwd";
    struct stat st;
    if (stat(path, &st) != 0 || access(path, R_OK) != 0) GTEST_SKIP() << "no /etc/passwd";
    dir.write("server.cfg", std::string("ROUTING=") + path + "\n");
    if (geteuid() != 0) {
        if (st.st_uid == geteuid()) GTEST_SKIP() << "we own /etc/passwd";
        dynconf3_t *dc = dynconf3_new();
        ASSERT_NE(dc, nullptr) << log.all();
        EXPECT_EQ(str(dc, CONF_ROUTING), path);
        dynconf3_free(dc);
        return;
    }
    if (st.st_uid != 0) GTEST_SKIP() << "/etc/passwd is not root's";
    chmod(dir.path().c_str(), 0755);
    chmod(dir.file("server.cfg").c_str(), 0644);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child finds the base directory from inside it: the directories above it (the
        // run's temporary directory, say) need not be passable for the user it becomes.
        if (chdir(dir.path().c_str()) != 0) _exit(2);
        setenv("KUVDIR", ".", 1);
        setenv("KUVLOGDIR", "log", 1);
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        dynconf3_t *dc = dynconf3_new();
        int ok = dc != nullptr && str(dc, CONF_ROUTING) == path;
        dynconf3_free(dc);
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot drop root here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Conf, RepeatedKeywordsSuffixesAndSynonyms) {
    dynconf3_t *dc = build(
        "CONNECTOR c <\n"
        "NOTE=first\n"
        "NOTE_2=second\n"
        "NOTE_=third\n"
        "NOTE_0x10=fourth\n"
        "PDULOG=1\n"
        "LOGPDU=0\n"
        ">\n"
        "CONNECTOR c <\n"
        "NOTE=fifth\n"
        ">\n");
    ASSERT_NE(dc, nullptr) << log.all();
    conf_section_t *c = dynconf3_find_section(dc, CONF_SECTION_CONNECTOR, "c");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(strings(c, CONF_CONNECTOR_NOTE),
              (std::vector<std::string>{"first", "second", "third", "fourth", "fifth"}));
    EXPECT_EQ(sstr(c, CONF_CONNECTOR_NOTE), "first");
    std::vector<long> pdulog;
    dynconf3_section_foreach_value(
        c,
        [](conf_value_t *v, conf_value_info_t *info) {
            if (info->name == CONF_CONNECTOR_PDULOG) {
                static_cast<std::vector<long> *>(info->arg)->push_back((long)v->long_value);
                EXPECT_STREQ(vbuf_tostring(&info->entry->name), "PDULOG");
            }
        },
        &pdulog);
    EXPECT_EQ(pdulog, (std::vector<long>{1, 0}));
    EXPECT_EQ(dynconf3_section_get_long_value(c, CONF_CONNECTOR_PDULOG, 7), 1);
    dynconf3_free(dc);

    log.clear();
    EXPECT_EQ(build("CONNECTOR c <\nNOTE_x=1\n"), nullptr);
    EXPECT_TRUE(log.has("dc3_add_value: unknown keyword `NOTE_x'\n"));

    EXPECT_STREQ(dynconf3_get_keyname(CONF_CONNECTOR_DCS_FOR_IA5), "DCS_FOR_GSM7");
    EXPECT_STREQ(dynconf3_get_keyname(CONF_CONNECTOR_DEFAULT_PROTOCOLID), "REPLACEPID");
    EXPECT_STREQ(dynconf3_get_keyname(CONF_PDULOG), "PDULOG");
    EXPECT_STREQ(dynconf3_get_keyname(CONF_CONNECTOR_WINDOWSIZE), "WINDOWSIZE");
    EXPECT_EQ(dynconf3_get_keyname(CONF_NO_NAME), nullptr);
    EXPECT_EQ(dynconf3_get_keyname((conf_name_t)9999), nullptr);
}

TEST_F(Conf, MissingServerCfgRejects) {
    EXPECT_EQ(dynconf3_new(), nullptr);
    EXPECT_TRUE(log.has("config_reader_read: Could not load config file '" +
                        dir.file("server.cfg") + "'\n"))
        << log.all();
}

TEST_F(Conf, ParsefileContinuesTheOpenSection) {
    dynconf3_t *dc = build("SHMKEY=1\n");
    ASSERT_NE(dc, nullptr);
    dir.write("open.cfg", "CONNECTOR a <\nNOTE=one\n");
    EXPECT_EQ(dynconf3_parsefile(dc, "open.cfg", 0), 0);
    dir.write("more.cfg", "NOTE=two\n>\nLOGLEVEL=ERROR\n");
    EXPECT_EQ(dynconf3_parsefile(dc, "more.cfg", 0), 0);
    EXPECT_EQ(dynconf3_parsefile(dc, "absent.cfg", 1), 0);
    EXPECT_EQ(dynconf3_parsefile(dc, "absent.cfg", 0), -1);
    conf_section_t *a = dynconf3_find_section(dc, CONF_SECTION_CONNECTOR, "a");
    EXPECT_EQ(strings(a, CONF_CONNECTOR_NOTE), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(dynconf3_get_long_value(dc, CONF_LOGLEVEL, 0), 2);
    dynconf3_free(dc);
}

/* ---- secrets ------------------------------------------------------------------------------ */

TEST_F(Conf, SecretsAreMaskedInTheTrace) {
    dynconf3_t *dc = build(
        "SSL_PASSWORD=gen-secret-1\n"
        "ZENTRAX_ME=http://node:url-secret-2@127.0.0.1:7000/x|http://127.0.0.1:7001\n"
        "CONNECTOR c <\n"
        "PASSWORD=conn-secret-3\n"
        "XAUTHPASSWORD=xauth-secret-4\n"
        "SSL_PASSWORD=ssl-secret-5\n"
        "AUTHCODE=auth-secret-6\n"
        "USERNAME=alice\n"
        ">\n"
        "DB d <\nTYPE=MYSQL\nPASSWORD=db-secret-7\n>\n");
    ASSERT_NE(dc, nullptr) << log.all();
    std::string all = log.all();
    for (const char *secret : {"gen-secret-1", "url-secret-2", "conn-secret-3", "xauth-secret-4",
                               "ssl-secret-5", "auth-secret-6", "db-secret-7"})
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;
    EXPECT_TRUE(log.has("dc3_add_value: set `PASSWORD' (key 180) to `********'\n")) << all;
    EXPECT_TRUE(
        log.has("dc3_add_value: set `ZENTRAX_ME' (key 389) to "
                "`http://node:********@127.0.0.1:7000/x|http://127.0.0.1:7001'\n"))
        << all;
    EXPECT_TRUE(log.has("dc3_add_value: set `USERNAME' (key 278) to `alice'\n")) << all;
    // The values themselves are stored unchanged.
    conf_section_t *c = dynconf3_find_section(dc, CONF_SECTION_CONNECTOR, "c");
    EXPECT_EQ(sstr(c, CONF_CONNECTOR_PASSWORD), "conn-secret-3");
    dynconf3_free(dc);
}

/* ---- environment --------------------------------------------------------------------------- */

TEST_F(Conf, EnvironmentOverridesFileValues) {
    env("KUV_CONNECTOR_my_DASH_smsc__WINDOWSIZE", "5");
    env("KUV_FOO_x__A", "1");
    env("KUV_LOGLEVEL", "LOUD");
    env("KUV_NOSUCHKEYWORD", "1");
    env("KUV_CONNECTOR_LOGLEVEL", "DEBUG");
    env("KUV_CONNECTOR_env_DASH_only__NOTE", "from env");
    env("KUV_DB_bad__PORT", "99999");
    dynconf3_t *dc = build(
        "LOGLEVEL=ERROR\n"
        "CONNECTOR first <\nNOTE=file\n>\n"
        "CONNECTOR my-smsc <\nWINDOWSIZE=7\nNOTE=n\n>\n"
        "DB bad <\nTYPE=MYSQL\nPORT=3306\n>\n");
    ASSERT_NE(dc, nullptr) << log.all();

    conf_section_t *s = dynconf3_find_section(dc, CONF_SECTION_CONNECTOR, "my-smsc");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(strings(s, CONF_CONNECTOR_WINDOWSIZE), (std::vector<std::string>{"5"}));
    EXPECT_EQ(sstr(s, CONF_CONNECTOR_NOTE), "n");
    EXPECT_TRUE(log.has("conf_entry_set: Option `WINDOWSIZE' already set from the environment\n"));
    EXPECT_EQ(dynconf3_get_long_value(dc, CONF_LOGLEVEL, 0), 3);
    EXPECT_EQ(dynconf3_get_long_value(dc, CONF_GENERAL_CONNECTOR_LOGLEVEL, 0), 5);
    EXPECT_TRUE(log.has("dc3_add_value: unknown keyword `NOSUCHKEYWORD'\n"));
    EXPECT_FALSE(log.contains("`FOO'"));
    // A refused environment value leaves the option to the file.
    conf_section_t *db = dynconf3_find_section(dc, CONF_SECTION_DB, "bad");
    EXPECT_EQ(dynconf3_section_get_long_value(db, CONF_DB_PORT, 0), 3306);

    int n = 0;
    dynconf3_section_foreach_value(
        s,
        [](conf_value_t *v, conf_value_info_t *info) {
            if (info->name == CONF_CONNECTOR_WINDOWSIZE) {
                EXPECT_TRUE(v->flags & CONF_VALUE_FROM_ENV);
                ++*static_cast<int *>(info->arg);
            }
        },
        &n);
    EXPECT_EQ(n, 1);

    // Sections named by the environment come first, in environment order.
    std::vector<std::string> order;
    dynconf3_foreach_section(
        dc, CONF_SECTION_CONNECTOR,
        [](const char *name, conf_section_t *, void *arg) {
            static_cast<std::vector<std::string> *>(arg)->push_back(name);
        },
        &order);
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[2], "first");
    EXPECT_TRUE((order[0] == "my-smsc" && order[1] == "env-only") ||
                (order[0] == "env-only" && order[1] == "my-smsc"));
    dynconf3_free(dc);
}

/* ---- getters and INHERIT -------------------------------------------------------------------- */

TEST_F(Conf, InheritChainListsAndLoops) {
    dynconf3_t *dc = build(
        "CONNECTOR P <\nINHERIT=Q\nNOTE=p1\nWINDOWSIZE=3\n>\n"
        "CONNECTOR Q <\nINHERIT=R\nNOTE=q1\nNOTE=q2\nINSTANCES=4\n>\n"
        "CONNECTOR R <\nINHERIT=Q\nNOTE=r1\nTHROUGHPUT=9\n>\n"
        "CONNECTOR L <\nINHERIT=nowhere\nINSTANCES=1\n>\n");
    ASSERT_NE(dc, nullptr) << log.all();
    conf_section_t *p = dynconf3_find_section(dc, CONF_SECTION_CONNECTOR, "P");
    conf_section_t *l = dynconf3_find_section(dc, CONF_SECTION_CONNECTOR, "L");
    ASSERT_TRUE(p && l);

    // The first lookup that runs into the loop reports it, naming the section met twice.
    log.clear();
    int found = -1;
    EXPECT_EQ(dynconf3_section_get_long_value_or_empty(p, CONF_CONNECTOR_MAXTRIES, 77, &found), 77);
    EXPECT_EQ(found, 0);
    const std::string loop = "section_get_parent: INHERIT loop detected for connector `Q'\n";
    EXPECT_EQ(log.count(loop), 1) << log.all();
    EXPECT_EQ(dynconf3_section_get_long_value(p, CONF_CONNECTOR_MAXTRIES, 5), 5);
    EXPECT_EQ(log.count(loop), 1);

    EXPECT_EQ(strings(p, CONF_CONNECTOR_NOTE), (std::vector<std::string>{"r1", "q1", "q2", "p1"}));
    EXPECT_EQ(dynconf3_section_get_long_value(p, CONF_CONNECTOR_INSTANCES, 0), 4);
    EXPECT_EQ(dynconf3_section_get_long_value(p, CONF_CONNECTOR_THROUGHPUT, 0), 9);
    EXPECT_EQ(dynconf3_section_get_long_value_without_inheritance(p, CONF_CONNECTOR_INSTANCES, 1),
              1);
    int n = 0;
    dynconf3_section_foreach_value(
        p, [](conf_value_t *, conf_value_info_t *info) { ++*static_cast<int *>(info->arg); }, &n);
    EXPECT_EQ(n, 3);  // INHERIT, NOTE, WINDOWSIZE of P alone

    log.clear();
    EXPECT_EQ(dynconf3_section_get_long_value(l, CONF_CONNECTOR_THROUGHPUT, 6), 6);
    EXPECT_EQ(sstr(l, CONF_CONNECTOR_NOTE), "<null>");
    EXPECT_FALSE(log.contains("INHERIT")) << log.all();
    dynconf3_free(dc);
}

TEST_F(Conf, StringGetterForms) {
    dynconf3_t *dc = build("SERVERNAME=gw1\nCONNECTOR c <\nNOTE=x\nWINDOWSIZE=7\n>\n");
    ASSERT_NE(dc, nullptr);
    conf_section_t *c = dynconf3_find_section(dc, CONF_SECTION_CONNECTOR, "c");

    vbuf_t *b = vbuf_createbuf("old");
    dynconf3_get_string_value(nullptr, CONF_SERVERNAME, &b);
    EXPECT_EQ(vbuf_length(b), 0);  // a NULL configuration does not read the current one
    dynconf3_get_string_value(dc, CONF_SERVERNAME, &b);
    EXPECT_STREQ(vbuf_tostring(b), "gw1");
    dynconf3_get_string_value(dc, CONF_NODEID, &b);
    EXPECT_EQ(vbuf_length(b), 0);
    dynconf3_get_string_value(dc, CONF_SERVERNAME, nullptr);

    int found = -1;
    dynconf3_section_get_string_value_or_empty(c, CONF_CONNECTOR_USERNAME, &b, &found);
    EXPECT_EQ(vbuf_length(b), 0);  // held text, now empty
    EXPECT_EQ(found, 0);
    vbuf_destroy(b);
    EXPECT_EQ(sstr(c, CONF_CONNECTOR_USERNAME), "<null>");  // a NULL buffer stays NULL
    EXPECT_EQ(sstr(c, CONF_CONNECTOR_NOTE, &found), "x");
    EXPECT_EQ(found, 1);

    vbuf_t *work = nullptr;
    vbuf_t *def = vbuf_createbuf("fallback");
    vbuf_t *empty = vbuf_createbuf("");
    char *r = dynconf3_section_get_string_value_or(c, CONF_CONNECTOR_NOTE, def, &work);
    EXPECT_STREQ(r, "x");
    EXPECT_EQ(vbuf_length(work), 0);
    zot_free(r);
    r = dynconf3_section_get_string_value_or(c, CONF_CONNECTOR_USERNAME, def, &work);
    EXPECT_STREQ(r, "fallback");
    zot_free(r);
    EXPECT_EQ(dynconf3_section_get_string_value_or(c, CONF_CONNECTOR_USERNAME, empty, &work),
              nullptr);
    EXPECT_EQ(
        dynconf3_section_get_string_value_or(nullptr, CONF_CONNECTOR_USERNAME, nullptr, nullptr),
        nullptr);
    vbuf_destroy(work);
    vbuf_destroy(def);
    vbuf_destroy(empty);
    dynconf3_free(dc);
}

TEST_F(Conf, ForeachSectionAndGeneral) {
    dynconf3_t *dc = build("CONNECTOR b <\n>\nCONNECTOR a <\n>\nCONNECTOR b <\n>\n");
    ASSERT_NE(dc, nullptr);
    std::vector<std::string> names;
    auto collect = [](const char *name, conf_section_t *, void *arg) {
        static_cast<std::vector<std::string> *>(arg)->push_back(name);
    };
    dynconf3_foreach_section(dc, CONF_SECTION_CONNECTOR, collect, &names);
    EXPECT_EQ(names, (std::vector<std::string>{"b", "a"}));
    names.clear();
    dynconf3_foreach_section(dc, CONF_SECTION_GENERAL, collect, &names);
    EXPECT_EQ(names, (std::vector<std::string>{"general"}));
    names.clear();
    dynconf3_foreach_section(dc, CONF_SECTION_PLUGIN, collect, &names);
    EXPECT_TRUE(names.empty());

    // Every type of the current configuration, with the type handed to the callback.
    std::vector<std::string> seen;
    dynconf3_foreach_section_type(collect, &seen);
    EXPECT_TRUE(seen.empty());  // nothing is current yet
    dynconf3_use(dc);
    dynconf3_foreach_section_type(
        [](const char *name, conf_section_t *s, void *arg) {
            auto *t = static_cast<dynconf3_foreach_section_type_t *>(arg);
            EXPECT_EQ(t->section_no, s->section_no);
            static_cast<std::vector<std::string> *>(t->arg)->push_back(name);
        },
        &seen);
    EXPECT_EQ(seen, (std::vector<std::string>{"general", "b", "a"}));
}

TEST_F(Conf, CurrentConfigurationAndUrlHolders) {
    EXPECT_EQ(dynconf3_get_long_value(nullptr, CONF_NODEID, 42), 42);
    EXPECT_EQ(dynconf3_activated_at(), 0);

    dynconf3_t *a = build("NODEID=1\nZENTRAX_ME=http://127.0.0.1:7000/a\n");
    ASSERT_NE(a, nullptr) << log.all();
    EXPECT_EQ(dynconf3_get_long_value(nullptr, CONF_NODEID, 42), 42);
    dynconf3_use(a);
    EXPECT_EQ(dynconf3_get_long_value(nullptr, CONF_NODEID, 42), 1);
    EXPECT_GT(dynconf3_activated_at(), 0);

    refcounter_t *holder = dynconf3_get_url_value(a, CONF_ZENTRAX_ME);
    ASSERT_NE(holder, nullptr);
    void *payload = nullptr;
    refobj_t *ref = refcounter_get(holder, &payload);
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(dynconf3_get_url_value(a, CONF_NODEID), nullptr);

    pbuf_t *urls = pbuf_create(2, 0, [](void *u) { url_free(static_cast<url_t *>(u)); });
    dynconf3_append_pbuf(a, CONF_ZENTRAX_ME, CONF_TYPE_ADDRESS, urls);
    EXPECT_EQ(pbuf_size(urls), 1);
    pbuf_free(urls);

    dynconf3_t *b = build("NODEID=2\n");
    ASSERT_NE(b, nullptr);
    dynconf3_use(b);  // frees a
    EXPECT_EQ(dynconf3_get_long_value(nullptr, CONF_NODEID, 42), 2);
    // The URL taken from the freed configuration lives on through its reference.
    EXPECT_STREQ(vbuf_tostring(&static_cast<url_t *>(payload)->host), "127.0.0.1");
    refobj_release(ref);

    dynconf3_t *c = build("NODEID=3\n");
    dynconf3_discard(c);
    EXPECT_EQ(dynconf3_get_long_value(nullptr, CONF_NODEID, 42), 2);
}

// A refresh swaps the current configuration while readers use it: every read sees one whole
// configuration (NODEID and IDWINDOW always belong together), nothing is read after it was
// freed (the sanitizers watch that).
TEST_F(Conf, RefreshUnderReaders) {
    auto cfg = [](int k) {
        return "NODEID=" + std::to_string(k) + "\nIDWINDOW=" + std::to_string(2 * k) +
               "\nCONNECTOR c <\nWINDOWSIZE=" + std::to_string(k) + "\n>\n";
    };
    dynconf3_t *first = build(cfg(1));
    ASSERT_NE(first, nullptr);
    dynconf3_use(first);

    std::atomic<bool> stop{false};
    std::atomic<int> torn{0}, reads{0};
    auto reader = [&] {
        for (int i = 0; i < 200000 && !stop.load(); ++i) {
            long id = dynconf3_get_long_value(nullptr, CONF_NODEID, -1);
            if (id < 1) torn++;
            dynconf3_foreach_section_type(
                [](const char *, conf_section_t *s, void *arg) {
                    auto *t = static_cast<dynconf3_foreach_section_type_t *>(arg);
                    auto *bad = static_cast<std::atomic<int> *>(t->arg);
                    long k = dynconf3_get_long_value(s->conf, CONF_NODEID, -1);
                    if (dynconf3_get_long_value(s->conf, CONF_IDWINDOW, -1) != 2 * k) (*bad)++;
                    if (t->section_no == CONF_SECTION_CONNECTOR) {
                        vbuf_t *w = nullptr;
                        dynconf3_section_get_string_value(s, CONF_CONNECTOR_WINDOWSIZE, &w);
                        if (std::to_string(k) != vbuf_tostring(w)) (*bad)++;
                        vbuf_destroy(w);
                    }
                },
                &torn);
            reads++;
        }
    };
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) readers.emplace_back(reader);
    for (int k = 2; k <= 60; ++k) {
        dynconf3_t *dc = build(cfg(k));
        ASSERT_NE(dc, nullptr);
        if (k % 7 == 0)
            dynconf3_discard(dc);
        else
            dynconf3_use(dc);
    }
    stop = true;
    for (auto &t : readers) t.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(dynconf3_get_long_value(nullptr, CONF_NODEID, -1), 60);
}

/* ---- the generic line reader ------------------------------------------------------------- */

TEST_F(Conf, LineReader) {
    dir.write("list.txt", "a # comment\n\n   \n#only\nb\t \r\nc#x\nstop here\nnever\n");
    struct Ctx {
        std::vector<std::pair<int, std::string>> rows;
    } ctx;
    auto cb = [](void *context, vbuf_t *line, int row) -> int {
        auto *c = static_cast<Ctx *>(context);
        c->rows.emplace_back(row, vbuf_tostring(line));
        return strncmp(vbuf_tostring(line), "stop", 4) == 0 ? 7 : 0;
    };
    EXPECT_EQ(config_read_with_row("list.txt", &ctx, cb), 7);
    EXPECT_EQ(ctx.rows, (std::vector<std::pair<int, std::string>>{
                            {1, "a"}, {5, "b"}, {6, "c"}, {7, "stop here"}}));
    EXPECT_TRUE(log.has(parse_failed(7, dir.file("list.txt"), "stop here")));

    config_reader_t r;
    ctx.rows.clear();
    config_reader_init_with_row(&r, cb, CONFIG_READER_KEEP_COMMENTS);
    EXPECT_EQ(config_reader_read(&r, dir.file("list.txt").c_str(), &ctx), 7);
    EXPECT_EQ(ctx.rows[0].second, "a # comment");
    EXPECT_EQ(ctx.rows[1].second, "#only");

    EXPECT_EQ(config_read("nothing.txt", &ctx, [](void *, vbuf_t *) { return 0; }), -1);
    config_reader_init(
        &r, [](void *, vbuf_t *) { return 0; }, CONFIG_READER_MISSING_OK);
    EXPECT_EQ(config_reader_read(&r, "nothing.txt", nullptr), 0);
    EXPECT_EQ(config_reader_read(&r, nullptr, nullptr), 0);
    EXPECT_EQ(config_reader_read(nullptr, "list.txt", nullptr), 0);
}

}  // namespace
