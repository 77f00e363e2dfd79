// The crash run: a client keeps numbered messages flowing through kuvd to a fake SMSC while
// the daemon is killed with SIGKILL at random moments and started again. Afterwards every
// message the client got a submit_sm_resp for must have reached the SMSC; one that reached it
// more than once (it was in the outgoing window when the daemon died) is a duplicate, counted
// and reported. Used by the end-to-end test (a few kills) and the benchmark (twenty).
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>

#include "e2e/kuvd_stand.h"
#include "support/nodepeer.h"

namespace kuvtest {

struct CrashReport {
    std::string error;  // empty when the run itself worked
    unsigned seed = 0;
    int kills = 0;
    int acked = 0;              // messages with a submit_sm_resp of status 0
    int delivered = 0;          // distinct acknowledged messages that reached the SMSC
    int missing = 0;            // acknowledged but never delivered: lost
    int duplicates = 0;         // extra deliveries of messages, acknowledged or not
    int unacked_delivered = 0;  // delivered although the client never heard back
    int distinct = 0;           // distinct messages that reached the SMSC
};

// What the steady client was told and what the fake SMSC got, by message number, read from
// both peers' lines ("A <n>" acknowledged, "R <n> <status>" refused, "S d<n>" submitted; with
// receipts asked for, "D <n>" a receipt and "U <id>" one for a message never acknowledged).
struct SteadyTally {
    std::set<int> acked, refused;
    std::map<int, int> delivered;
    std::map<int, int> receipts;
    std::set<std::string> unacked_receipts;
    bool client_done = false;

    // Reads both peers for ms milliseconds (neither may stall on a full pipe).
    void pump(NodePeer &client, NodePeer &smsc, int ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        std::string line;
        do {
            bool any = false;
            while (client.line(line, 1)) {
                any = true;
                if (line.rfind("A ", 0) == 0)
                    acked.insert(std::stoi(line.substr(2)));
                else if (line.rfind("R ", 0) == 0)
                    refused.insert(std::stoi(line.substr(2)));
                else if (line.rfind("D ", 0) == 0)
                    receipts[std::stoi(line.substr(2))]++;
                else if (line.rfind("U ", 0) == 0)
                    unacked_receipts.insert(line.substr(2));
                else if (line.find("steady_done") != std::string::npos)
                    client_done = true;
            }
            while (smsc.line(line, 1)) {
                any = true;
                if (line.rfind("S d", 0) == 0) delivered[std::stoi(line.substr(3))]++;
            }
            if (!any) usleep(2000);
        } while (std::chrono::steady_clock::now() < end);
    }
    bool all_acked_delivered() const {
        for (int s : acked)
            if (!delivered.count(s)) return false;
        return true;
    }
};

// The daemon's account and settings for a run; the defaults serve any message of "bench".
struct CrashStand {
    std::string users = "bench secret ROUTE=out\n";
    std::string extra_general, extra_in;
    std::string system_id = "bench", password = "secret";
};

class CrashRun {
   public:
    // kills: SIGKILLs; gap_ms: the longest random wait before each one.
    CrashReport run(int key, int kills, int gap_ms, unsigned seed,
                    const CrashStand &stand = CrashStand()) {
        CrashReport r;
        r.seed = seed;
        std::mt19937 rng(seed);
        NodePeer smsc("smpp-load.js", {"smsc", "log=1"});
        std::string line;
        if (!smsc.until("listening", line, 15000)) return fail(r, "the fake SMSC did not start");
        KuvdStand kuvd(key, std::stoi(json_field(line, "port")), stand.users, stand.extra_general,
                       stand.extra_in);
        if (!kuvd.start()) return fail(r, "kuvd did not start: " + kuvd.dir().read("kuvd.out"));
        std::string stopfile = kuvd.dir().file("stop-client");
        NodePeer client(
            "smpp-load.js",
            {"steady", std::to_string(kuvd.in_port()), "system_id=" + stand.system_id,
             "password=" + stand.password, "n=100000000", "window=10", "stopfile=" + stopfile});
        pump(client, smsc, 1000);
        std::uniform_int_distribution<int> gap(100, gap_ms);
        for (int k = 0; k < kills; k++) {
            pump(client, smsc, gap(rng));
            kuvd.kill9();
            r.kills++;
            pump(client, smsc, 50);
            if (!kuvd.start())
                return fail(r, "kuvd did not start again: " + kuvd.dir().read("kuvd.out"));
        }
        pump(client, smsc, 1000);
        kuvd.dir().write("stop-client", "");
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!tally_.client_done && std::chrono::steady_clock::now() < end)
            pump(client, smsc, 100);
        if (!tally_.client_done) return fail(r, "the client did not finish");
        // Whatever was acknowledged goes out while the backlog drains (a long run can leave
        // minutes of it), so the wait ends only after 60 s without a new delivery; then nothing
        // more may come.
        end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        size_t seen = tally_.delivered.size();
        while (std::chrono::steady_clock::now() < end && !tally_.all_acked_delivered()) {
            pump(client, smsc, 200);
            if (tally_.delivered.size() != seen) {
                seen = tally_.delivered.size();
                end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            }
        }
        pump(client, smsc, 2000);
        kuvd.stop();
        r.acked = int(tally_.acked.size());
        for (int s : tally_.acked) {
            auto it = tally_.delivered.find(s);
            if (it == tally_.delivered.end())
                r.missing++;
            else
                r.delivered++;
        }
        r.distinct = int(tally_.delivered.size());
        for (auto &[s, n] : tally_.delivered) {
            if (n > 1) r.duplicates += n - 1;
            if (!tally_.acked.count(s)) r.unacked_delivered++;
        }
        return r;
    }

    static void print(const CrashReport &r, FILE *to) {
        fprintf(to,
                "crash run (seed %u): %d SIGKILLs, %d messages acknowledged, %d delivered, "
                "%d lost, %d duplicates, %d delivered without acknowledgement%s%s\n",
                r.seed, r.kills, r.acked, r.delivered, r.missing, r.duplicates, r.unacked_delivered,
                r.error.empty() ? "" : "; ", r.error.c_str());
    }

   private:
    static CrashReport &fail(CrashReport &r, const std::string &why) {
        r.error = why;
        return r;
    }
    void pump(NodePeer &client, NodePeer &smsc, int ms) { tally_.pump(client, smsc, ms); }

    SteadyTally tally_;
};

}  // namespace kuvtest
