// An incoming SMPPS connector configured from its section, its key protected by a pass
// phrase: a TLS client completes the handshake, and the pass phrase is in no log line.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

#include "connectors/threads_fixture.h"
#include "foundation/dynconf3.h"
#include "support/tlscerts.h"
#include "support/ports.h"

namespace {

class ConfigTls : public kuvtest::ThreadsTest {};

// What `openssl s_client` prints for a handshake with 127.0.0.1:port, sending nothing.
std::string tls_client(int port) {
    std::string cmd =
        "timeout 20 openssl s_client -brief -connect 127.0.0.1:" + std::to_string(port) +
        " </dev/null 2>&1";
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    return out;
}

TEST_F(ConfigTls, IncomingSmppsWithAPassPhraseKeyAcceptsATlsClient) {
    kuvtest::TlsCerts certs(dir.path());
    dynconf3_init();
    dir.write("server.cfg",
              "CONNECTOR in <\nPROTOCOL=SMPPS\nTYPE=INCOMING\nINSTANCES=1\n"
              "ADDRESS=127.0.0.1:" +
                  std::to_string(kuvtest::free_port()) + "\nSSL_KEYFILE=" + certs.encrypted_file() +
                  "\nSSL_PASSWORD=open sesame\n>\n");
    dynconf3_t *dc = dynconf3_new();
    ASSERT_NE(dc, nullptr);
    ASSERT_EQ(connector_createall(dc, 0, 0), 0);
    connector_t *in = connector_getbyname("in");
    ASSERT_NE(in, nullptr);
    made.push_back(in);
    ASSERT_NE(in->sslinfo, nullptr);

    start();
    int port = -1;
    ASSERT_TRUE(eventually([&] { return (port = port_of(in)) > 0; }));
    std::string out = tls_client(port);
    EXPECT_NE(out.find("CONNECTION ESTABLISHED"), std::string::npos) << out;
    stop();

    EXPECT_TRUE(log.contains("using keyfile `" + certs.encrypted_file() + "' and password `***'"));
    for (const auto &m : log.messages()) EXPECT_EQ(m.find("open sesame"), std::string::npos) << m;
    dynconf3_free(dc);
    dynconf3_destroy();
}

}  // namespace
