// hostprobe against the project's DNS server, and Debian's dnsmasq with the same table, on
// 127.0.0.1:53 of a private network namespace, where a bind-mounted resolv.conf sends the
// system resolver to it. Every case runs in one child that owns the namespace; the parent
// only reads what the child recorded.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/dnsserver.h"
#include "tests/support/testdir.h"

namespace {

constexpr int SKIP = 77;

struct Probe {
    std::vector<std::string> args;
    std::string out;
    int status = -1;
};

// Runs hostprobe with args, output to file; its exit status, or -1.
int run_probe(const std::vector<std::string> &args, const std::string &file) {
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) _exit(126);
        dup2(fd, 1);
        dup2(fd, 2);
        std::vector<char *> argv{const_cast<char *>(HOSTPROBE_BIN)};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(HOSTPROBE_BIN, argv.data());
        _exit(127);
    }
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return -1;
    return WEXITSTATUS(st);
}

// In the child: a namespace of its own with lo up and resolv.conf pointing at 127.0.0.1.
int enter_namespace(const std::string &resolv) {
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return SKIP;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return SKIP;
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq ifr {};
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (s < 0 || ioctl(s, SIOCGIFFLAGS, &ifr) != 0) return SKIP;
    ifr.ifr_flags |= IFF_UP;
    if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) return SKIP;
    close(s);
    if (mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) return SKIP;
    return 0;
}

// The table both servers answer from.
void fill(kuvtest::DnsServer &dns) {
    dns.add_mx("two.example", 20, "mx20.two.example");
    dns.add_mx("two.example", 10, "mx10.two.example");
    dns.add_a("mx10.two.example", "192.0.2.10");
    dns.add_a("mx20.two.example", "192.0.2.20");
    dns.add_mx("dual.example", 5, "mx.dual.example");
    dns.add_a("mx.dual.example", "192.0.2.30");
    dns.add_aaaa("mx.dual.example", "2001:db8::30");
    dns.add_a("plain.example", "192.0.2.40");
}

// Debian's dnsmasq with the same table, answering only from it (the rest of "example" is
// NXDOMAIN); its pid, or -1 when it is not installed or did not take port 53.
pid_t start_dnsmasq(const std::string &dir) {
    const char *bin = "/usr/sbin/dnsmasq";
    if (access(bin, X_OK) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open((dir + "/dnsmasq.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        execl(bin, bin, "--keep-in-foreground", "--no-resolv", "--no-hosts", "--no-poll",
              "--bind-interfaces", "--listen-address=127.0.0.1", "--port=53", "--user=root",
              "--pid-file", "--local=/example/", "--mx-host=two.example,mx20.two.example,20",
              "--mx-host=two.example,mx10.two.example,10",
              "--host-record=mx10.two.example,192.0.2.10",
              "--host-record=mx20.two.example,192.0.2.20",
              "--mx-host=dual.example,mx.dual.example,5",
              "--host-record=mx.dual.example,192.0.2.30,2001:db8::30",
              "--host-record=plain.example,192.0.2.40", static_cast<char *>(nullptr));
        _exit(127);
    }
    if (pid < 0) return -1;
    // Ready once port 53 is taken.
    for (int i = 0; i < 500; i++) {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool taken = bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0;
        close(s);
        if (taken) return pid;
        if (waitpid(pid, nullptr, WNOHANG) == pid) return -1;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

constexpr int NO_DNSMASQ = 78;

enum class Server { Project, Dnsmasq, None };

// Runs the probes in a private namespace against the project's DNS server, dnsmasq, or no
// server at all (nothing listens on port 53); the child's exit status (0, SKIP or NO_DNSMASQ).
int probe_all(Server which, kuvtest::TestDir &home, std::vector<Probe> &probes) {
    home.write("resolv.conf", "nameserver 127.0.0.1\noptions attempts:1 timeout:1\n");
    bool dnsmasq = which == Server::Dnsmasq;
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        int rc = enter_namespace(home.file("resolv.conf"));
        if (rc) _exit(rc);
        pid_t server = -1;
        std::unique_ptr<kuvtest::DnsServer> dns;
        if (dnsmasq) {
            server = start_dnsmasq(home.path());
            if (server < 0) _exit(NO_DNSMASQ);
        } else if (which == Server::Project) {
            dns = std::make_unique<kuvtest::DnsServer>(53);
            fill(*dns);
        }
        for (size_t i = 0; i < probes.size(); i++) {
            int st = run_probe(probes[i].args, home.file("out" + std::to_string(i)));
            std::ofstream(home.file("status" + std::to_string(i))) << st;
        }
        if (server > 0) {
            kill(server, SIGTERM);
            waitpid(server, nullptr, 0);
        }
        _exit(0);
    }
    int st = 0;
    if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return -1;
    for (size_t i = 0; i < probes.size() && WEXITSTATUS(st) == 0; i++) {
        probes[i].out = home.read("out" + std::to_string(i));
        probes[i].status = atoi(home.read("status" + std::to_string(i)).c_str());
    }
    return WEXITSTATUS(st);
}

// The same table gives the same rows from either server.
TEST(Hostprobe, PrintsExchangersAndAddressesInDeliveryOrder) {
    for (bool dnsmasq : {false, true}) {
        SCOPED_TRACE(dnsmasq ? "dnsmasq" : "the project's DNS server");
        kuvtest::TestDir home;
        std::vector<Probe> probes;
        for (const char *name :
             {"two.example", "dual.example", "plain.example", "192.0.2.7", "none.example"})
            probes.push_back(Probe{{name}, "", -1});
        probes.push_back(Probe{});  // no argument
        probes.push_back(Probe{{"--help"}, "", -1});
        int rc = probe_all(dnsmasq ? Server::Dnsmasq : Server::Project, home, probes);
        if (rc == SKIP)
            GTEST_SKIP() << "no private network and mount namespace here (unshare refused)";
        if (rc == NO_DNSMASQ) {
            ADD_FAILURE()
                << "dnsmasq (Debian dnsmasq-base, installed by scripts/setup) did not start: "
                << home.read("dnsmasq.log");
            continue;
        }
        ASSERT_EQ(rc, 0);
        for (size_t i = 0; i < probes.size(); i++)
            EXPECT_EQ(probes[i].status, 0) << i << ": " << probes[i].out;
        EXPECT_EQ(probes[0].out,
                  "PRIO  HOSTNAME          TYPE  IP\n"
                  "  10  mx10.two.example  A     192.0.2.10\n"
                  "  20  mx20.two.example  A     192.0.2.20\n");
        // An exchanger with both families: one row for each, same preference and host.
        std::string dual = probes[1].out;
        EXPECT_NE(dual.find("   5  mx.dual.example  A     192.0.2.30\n"), std::string::npos)
            << dual;
        EXPECT_NE(dual.find("   5  mx.dual.example  AAAA  2001:db8::30\n"), std::string::npos)
            << dual;
        EXPECT_EQ(std::count(dual.begin(), dual.end(), '\n'), 3) << dual;
        EXPECT_EQ(probes[2].out,
                  "PRIO  HOSTNAME       TYPE  IP\n"
                  "   0  plain.example  A     192.0.2.40\n");
        EXPECT_EQ(probes[3].out,
                  "PRIO  HOSTNAME   TYPE  IP\n"
                  "   0  192.0.2.7  A     192.0.2.7\n");
        EXPECT_EQ(probes[4].out, "no hits of any kind\n");
        EXPECT_EQ(probes[5].out, std::string("usage: ") + HOSTPROBE_BIN + " domain\n");
        // --help is no domain: the usage with what the tool does and its exit statuses.
        EXPECT_EQ(probes[6].out.rfind(std::string("usage: ") + HOSTPROBE_BIN + " domain\n", 0), 0u)
            << probes[6].out;
        EXPECT_NE(probes[6].out.find("Exit status: 0 when the name servers answered"),
                  std::string::npos)
            << probes[6].out;
    }
}

// The help says how each run ends, and the runs end so: no domain prints the usage line and
// ends with 0, an option the tool does not have ends with 2. Neither asks a name server.
TEST(Hostprobe, TheHelpSaysHowARunWithoutADomainEnds) {
    kuvtest::TestDir home;
    std::string out = home.file("out");
    ASSERT_EQ(run_probe({"--help"}, out), 0);
    std::string help = home.read("out");
    for (const char *said : {"0 when the name servers answered", "and when no domain\nis given",
                             "2 when a look-up got no answer, and for an\nargument beginning "
                             "with \"-\" other than --help, -help and -h."})
        EXPECT_NE(help.find(said), std::string::npos) << said << "\n" << help;
    EXPECT_EQ(help.find("argument is wrong"), std::string::npos) << help;
    EXPECT_EQ(run_probe({}, out), 0);
    EXPECT_EQ(home.read("out"), std::string("usage: ") + HOSTPROBE_BIN + " domain\n");
    EXPECT_EQ(run_probe({"-x"}, out), 2);
}

// With no name server to ask, a look-up fails and says so; that is not "no hits", which is the
// answer of a name server that knows no exchanger. An address literal needs no name server.
TEST(Hostprobe, AResolverThatCannotBeReachedIsAFailedLookUp) {
    kuvtest::TestDir home;
    std::vector<Probe> probes;
    for (const char *name : {"two.example", "192.0.2.7", "-x"})
        probes.push_back(Probe{{name}, "", -1});
    int rc = probe_all(Server::None, home, probes);
    if (rc == SKIP) GTEST_SKIP() << "no private network and mount namespace here (unshare refused)";
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(probes[0].status, 2) << probes[0].out;
    EXPECT_EQ(probes[0].out, std::string(HOSTPROBE_BIN) +
                                 ": the look-up of `two.example' failed: no name server answered, "
                                 "or it failed\n");
    EXPECT_EQ(probes[1].status, 0) << probes[1].out;
    EXPECT_EQ(probes[1].out,
              "PRIO  HOSTNAME   TYPE  IP\n"
              "   0  192.0.2.7  A     192.0.2.7\n");
    EXPECT_EQ(probes[2].status, 2) << probes[2].out;
    EXPECT_EQ(probes[2].out, std::string(HOSTPROBE_BIN) +
                                 ": unknown option `-x'\nusage: " + HOSTPROBE_BIN + " domain\n");
}

}  // namespace
