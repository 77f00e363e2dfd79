/* kuvlfa: latency, slow hours and slowdowns per connector, instance and hour, read from the
 * PDU logs kuvd writes. Needs no daemon and no configuration. */
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "foundation/memory.h"
#include "foundation/util.h"
#include "tools/lfa.h"

namespace {

// Builds a list of log files from the -c connectors and the file arguments or, if that leaves the
// list empty, from a scan of the log directory. The files are then sorted by modification time and
// fed one after another into a single kuv_t, which gathers the figures for the whole run. The
// filter, split key and tolerance are stored in that same kuv_t and must be set before the first
// file is read. Wrong options and unreadable logs do not stop the run; they are remembered and
// decide the exit status.
std::string logdir() {
    char *base = kuvdir_init();
    std::string d = std::string(base) + "/log/";
    free(base);
    return d;
}

// A file that can't be examined gets time 0 and sorts to the front; the failure is reported only
// when main tries to read it.
time_t mtime_of(const std::string &name) {
    struct stat st;
    return stat(name.c_str(), &st) == 0 ? st.st_mtime : 0;
}

// Exit statuses: a log that was asked for but could not be read, and options that were
// not understood (the rest of the command line is still acted on).
constexpr int EXIT_UNREADABLE = 1, EXIT_OPTIONS = 2;

void usage(FILE *to) {
    fprintf(to,
            "Usage: kuvlfa [-c connector]... [-k key=value] [-s key] [-t tolerance] [file]...\n"
            "Times each request of kuvd's PDU logs against its response, per connector,\n"
            "instance, direction and hour of day, and reports slow hours and slowdowns.\n"
            "\n"
            "  -c connector   read the PDU log of this connector (log/pdu.<connector> in the\n"
            "                 base directory, then its rotations .1, .2 ...); may be repeated\n"
            "  -k key=value   only requests whose parameter key has this value\n"
            "  -s key         split the figures by the value of this parameter (\"op\": by\n"
            "                 operation name)\n"
            "  -t tolerance   factor of the slow-hour test (default 1.0)\n"
            "  file           read these files; with no file and no -c, every log/pdu.* file of\n"
            "                 the base directory ($KUVDIR, else /etc/kuv) and its rotations\n"
            "  --help, -h     this text\n"
            "\n"
            "Latencies (x_n, medians, left, mean, right, Limit, latency windows) are in\n"
            "microseconds; base levels and adjustments are ln(1 + microseconds).\n"
            "Exit status: 0, 1 when a log could not be read, 2 when an option was wrong.\n");
}

// False means only that the file could not be opened. errno is then still the one from fopen, and
// main prints it.
bool read_one(kuv_t *k, const std::string &name) {
    FILE *fp = fopen(name.c_str(), "r");
    if (!fp) return false;
    process_file(k, fp, name.c_str());
    fclose(fp);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    bool bad_options = false, unreadable = false;
    // A pass of its own, so that help wins over anything else before "--": even behind a wrong
    // option, nothing is read or reported first.
    for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; i++) {
        if (is_help_option(argv[i])) {
            usage(stdout);
            return 0;
        }
    }
    // getopt would read a long option letter by letter: each is named once and left out.
    int kept = 1;
    // Compacts argv in place; kept never runs ahead of i, so no unread argument is overwritten.
    // "kuvlfa --foo -c smtp x" becomes "kuvlfa -c smtp x", with kept ending at 4 and bad_options
    // set.
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        // The marker is kept together with all that follows it, so getopt still sees where the
        // options end and file names may begin with a dash.
        if (strcmp(a, "--") == 0) {
            while (i < argc) argv[kept++] = argv[i++];
            break;
        }
        if (strncmp(a, "--", 2) == 0) {
            fprintf(stderr, "%s: unknown option `%s'\n", argv[0], a);
            bad_options = true;
            continue;
        }
        // The letters in the strchr below must match those that take a value in the getopt string.
        // "-c --foo" then keeps "--foo" as the connector's name, while "-csmtp" already holds its
        // value and takes no further argument.
        argv[kept++] = argv[i];
        // The value of an option that takes one is no option, whatever it looks like.
        if (a[0] == '-' && a[1] && strchr("cekst", a[1]) && !a[2] && i + 1 < argc)
            argv[kept++] = argv[++i];
    }
    argc = kept;
    // Restores the null pointer that ends an argv; the slot exists because kept is at most the old
    // argc.
    argv[argc] = nullptr;
    kuv_t k;
    if (kuv_init(&k) != 0) return EXIT_UNREADABLE;
    int c;
    opterr = 0; /* the unknown-option line is ours */
    while ((c = getopt(argc, argv, "c:e:k:s:t:")) != -1) {
        switch (c) {
            case 'c': {
                printf("%s: will examine connector `%s'\n", argv[0], optarg);
                std::string base = logdir() + "pdu." + optarg;
                // Tries the plain name, then .1, .2 and so on up to the first gap, and lists each
                // file found as an entry of its own. Only a missing plain file is an error; a
                // missing rotation just ends the search. The files are opened merely to test them
                // and are read later.
                for (int i = 0;; i++) {
                    std::string name = i ? base + "." + std::to_string(i) : base;
                    FILE *fp = fopen(name.c_str(), "r");
                    if (!fp && i == 0) {
                        fprintf(stderr,
                                "%s: no PDU log for connector `%s': can not open `%s': %s\n",
                                argv[0], optarg, name.c_str(), strerror(errno));
                        unreadable = true;
                    }
                    if (!fp) break;
                    fclose(fp);
                    logfile_t f;
                    // A negative suffix marks the name as complete, so the reading loop adds no
                    // rotations; they are already listed here.
                    f.suffix = -1;
                    f.name = name;
                    k.logfiles.push_back(f);
                }
                break;
            }
            case 'k': {
                // Split at the first equals sign, so the value may contain more of them:
                // "from=a=b" gives key "from" and value "a=b". A later -k replaces an earlier one.
                const char *eq = strchr(optarg, '=');
                if (!eq) {
                    printf("%s: the -k parameter must be 'key=value'\n", argv[0]);
                    bad_options = true;
                    break;
                }
                k.filter_key.assign(optarg, size_t(eq - optarg));
                k.filter_value = eq + 1;
                printf("%s: will only examine entries where key `%s' is `%s'\n", argv[0],
                       k.filter_key.c_str(), k.filter_value.c_str());
                break;
            }
            case 's':
                k.split_key = optarg;
                printf("%s: will split on key `%s'\n", argv[0], optarg);
                break;
            case 't':
                k.tolerance = atof(optarg);
                printf("%s: will use tolerance %.2f\n", argv[0], k.tolerance);
                break;
            // An unknown letter or a missing value arrives as '?', with the letter in optopt. A
            // letter that getopt accepts but no case handles, such as e, arrives as itself, hence
            // the choice in the message.
            default:
                fprintf(stderr, "%s: unknown option key `%c'\n", argv[0], c == '?' ? optopt : c);
                bad_options = true;
        }
    }
    if (bad_options)
        fprintf(stderr, "Run \"%s --help\" for more information on options.\n", argv[0]);
    for (int i = optind; i < argc; i++) {
        logfile_t f;
        f.name = argv[i];
        k.logfiles.push_back(f);
    }
    if (k.logfiles.empty()) {
        std::string dir = logdir();
        DIR *d = opendir(dir.c_str());
        if (!d) {
            // Saved at once, because the printf that follows may change errno before it is
            // reported.
            int err = errno;
            printf("%s:%s: can not open directory `%s'\n", "kuvlfa", "scan", dir.c_str());
            fprintf(stderr, "%s: can not open the log directory `%s': %s\n", argv[0], dir.c_str(),
                    strerror(err));
            unreadable = true;
        } else {
            while (struct dirent *e = readdir(d)) {
                const char *n = e->d_name;
                // Accepts "pdu.smtp" but neither a bare "pdu." nor "pdu.smtp.1": rotations are
                // reached through their base name, and listing them here would count them twice.
                if (strlen(n) > 4 && strncmp(n, "pdu.", 4) == 0 && !strchr(n + 4, '.')) {
                    logfile_t f;
                    // Makes the reading loop try rotations .9 down to .1 before the file itself.
                    f.suffix = 9;
                    f.name = dir + n;
                    k.logfiles.push_back(f);
                }
            }
            closedir(d);
        }
    }
    // The oldest file goes first, so that requests and responses are met in the order they were
    // written; files with equal times keep their place in the list.
    std::stable_sort(
        k.logfiles.begin(), k.logfiles.end(),
        [](const logfile_t &a, const logfile_t &b) { return mtime_of(a.name) < mtime_of(b.name); });
    if (!k.logfiles.empty())
        printf(
            "%s: latencies are in microseconds; base levels and adjustments in ln(1 + "
            "microseconds)\n",
            argv[0]);
    for (logfile_t &f : k.logfiles) {
        // Gaps among the rotations are normal, so the result of read_one is ignored here; only the
        // base file below can make the run count as unreadable.
        if (f.suffix >= 0)
            for (int i = f.suffix; i >= 1; i--) read_one(&k, f.name + "." + std::to_string(i));
        if (!read_one(&k, f.name)) {
            fprintf(stderr, "%s: can not open `%s': %s\n", argv[0], f.name.c_str(),
                    strerror(errno));
            unreadable = true;
        }
    }
    fflush(stdout);
    // Done once after the last file and not per file, so that what is still open at the end of one
    // log carries over into the next.
    kuv_close_sessions(&k);
    fflush(stdout);
    kuv_free(&k);
    // A wrong option outranks an unreadable log: when both happened, the status is 2.
    return bad_options ? EXIT_OPTIONS : unreadable ? EXIT_UNREADABLE : 0;
}
