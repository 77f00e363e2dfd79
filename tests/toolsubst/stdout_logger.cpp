// The substitutes of kuvlfa and hostprobe, linked as those two link them: the logger writing to
// standard output with the local time to the millisecond, and connectors, TLS and settings
// switched off.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>

#include "connectors/connector-log.h"
#include "connectors/connector.h"
#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "foundation/tcp.h"

namespace {

// What the calls wrote on standard output.
std::string stdout_of(const std::function<void()> &calls) {
    // mkstemp replaces the X's in place, so the path must be a writable array; the name it leaves
    // is used again below to read the file and unlink it.
    char path[] = "/tmp/kuv-stdout-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    // Text still buffered from before the calls would otherwise land in the capture file.
    fflush(stdout);
    int saved = dup(1);
    dup2(fd, 1);
    calls();
    // The C library buffers output to a file, so this flush has to come before descriptor 1 is put
    // back, or the captured text would go to the real standard output.
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(fd);
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    unlink(path);
    return ss.str();
}

// A match takes 24 characters: 10 for the date, a space, 12 for the time and the closing space.
// The pattern is not anchored, so callers check the position themselves.
const std::regex kStamped(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )");

TEST(StdoutLogger, LinesAtOrBelowTheLevelGoOutWithTheTimeToTheMillisecond) {
    // The level is not set here: the expectations below rest on the default the logger starts
    // with.
    EXPECT_EQ(xloglevel, XLOG_INFO);
    std::string out = stdout_of([] {
        xlog(XLOG_ERROR, "boom %d\n", 7);
        xlog(XLOG_DEBUG, "not shown\n");
        xlog(XLOG_FAC_PDU | XLOG_INFO, "with a facility\n");
        xlog_cb(nullptr, nullptr, nullptr, XLOG_WARNING, "through the callback form\n");
        xlog_cb(nullptr, nullptr, nullptr, XLOG_DEBUG2, "nor this\n");
        xlog_wuj(nullptr, XLOG_DEBUG2, "plain %s\n", "text");
    });
    std::istringstream lines(out);
    std::string line;
    std::vector<std::string> got;
    while (std::getline(lines, line)) got.push_back(line);
    // Six calls less the two dropped ones leave four lines, as xlog_wuj writes even at
    // XLOG_DEBUG2. A fatal check, since the lines are indexed below.
    ASSERT_EQ(got.size(), 4u) << out;
    const char *texts[] = {"boom 7", "with a facility", "through the callback form"};
    for (int i = 0; i < 3; i++) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(got[i], m, kStamped)) << got[i];
        EXPECT_EQ(m.position(0), 0) << got[i];
        // The match above guarantees at least 24 characters, so substr cannot throw; what follows
        // the stamp must be the bare message.
        EXPECT_EQ(got[i].substr(24), texts[i]) << "no level name, facility or thread";
    }
    EXPECT_EQ(got[3], "plain text") << "a plugin process's text goes out as it is";
}

TEST(StdoutLogger, TimeTextIsTheLocalTimeOfTheStoredSecond) {
    char buf[24];
    time_t now = 0;
    // The 24 returned is one more than the 23 characters of text, and so equals the size of the
    // buffer with its terminator.
    EXPECT_EQ(log_gettime(buf, &now), 24);
    EXPECT_EQ(strlen(buf), 23u);
    struct tm tm;
    localtime_r(&now, &tm);
    char want[32];
    strftime(want, sizeof want, "%Y-%m-%d %H:%M:%S.", &tm);
    // Only the first 20 characters, up to and including the dot, can be predicted from whole
    // seconds; the milliseconds are checked by shape alone.
    EXPECT_EQ(std::string(buf, 20), want);
    EXPECT_TRUE(std::regex_match(std::string(buf) + " ", kStamped)) << buf;
}

TEST(StdoutLoggerSet, ConnectorsTlsAndSettingsAreSwitchedOff) {
    EXPECT_EQ(dynconf3_get_long_value(nullptr, CONF_NO_NAME, 30), 30);
    EXPECT_EQ(ssl_new(nullptr, 0, 1, "x", nullptr, nullptr, nullptr), nullptr);
    char byte = 0;
    EXPECT_EQ(ssl_read(nullptr, &byte, 1), 0);
    EXPECT_EQ(connector_getprotocolstr(0), std::string("UNK"));
    EXPECT_EQ(connector_getprotocolstr(8), std::string("SMPP"));
    EXPECT_EQ(connector_gettypestr(CONNECTOR_TYPE_OUTGOING), std::string("OUT"));
    EXPECT_EQ(connector_getstatestr(8), std::string("BOUND"));
    EXPECT_EQ(connector_logcheck(nullptr, XLOG_DEBUG2), 1);
    EXPECT_EQ(connector_option_getint(nullptr, 1, 42), 42);
    // Starts at a value other than 0, so that the 0 expected below can only have been written by
    // the call.
    int len = 5;
    EXPECT_EQ(connector_option_get2(nullptr, 1, &len), nullptr);
    EXPECT_EQ(len, 0);
}

}  // namespace
