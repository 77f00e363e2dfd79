/* kuvlfa: latency, slow hours and slowdowns per connector, instance and hour, read from the
 * PDU logs kuvd writes. Needs no daemon and no configuration. */
#include <dirent.h>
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

std::string logdir() {
    char *base = kuvdir_init();
    std::string d = std::string(base) + "/log/";
    free(base);
    return d;
}

time_t mtime_of(const std::string &name) {
    struct stat st;
    return stat(name.c_str(), &st) == 0 ? st.st_mtime : 0;
}

void read_one(kuv_t *k, const std::string &name) {
    FILE *fp = fopen(name.c_str(), "r");
    if (!fp) return;
    process_file(k, fp, name.c_str());
    fclose(fp);
}

}  // namespace

int main(int argc, char **argv) {
    kuv_t k;
    if (kuv_init(&k) != 0) return 0;
    int c;
    opterr = 0; /* the unknown-option line is ours */
    while ((c = getopt(argc, argv, "c:e:k:s:t:")) != -1) {
        switch (c) {
            case 'c': {
                printf("%s: will examine connector `%s'\n", argv[0], optarg);
                std::string base = logdir() + "pdu." + optarg;
                for (int i = 0;; i++) {
                    std::string name = i ? base + "." + std::to_string(i) : base;
                    FILE *fp = fopen(name.c_str(), "r");
                    if (!fp) break;
                    fclose(fp);
                    logfile_t f;
                    f.suffix = -1;
                    f.name = name;
                    k.logfiles.push_back(f);
                }
                break;
            }
            case 'k': {
                const char *eq = strchr(optarg, '=');
                if (!eq) {
                    printf("%s: the -k parameter must be 'key=value'\n", argv[0]);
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
            default:
                fprintf(stderr, "%s: unknown option key `%c'\n", argv[0], c == '?' ? optopt : c);
        }
    }
    for (int i = optind; i < argc; i++) {
        logfile_t f;
        f.name = argv[i];
        k.logfiles.push_back(f);
    }
    if (k.logfiles.empty()) {
        std::string dir = logdir();
        DIR *d = opendir(dir.c_str());
        if (!d) {
            printf("%s:%s: can not open directory `%s'\n", "kuvlfa", "scan", dir.c_str());
        } else {
            while (struct dirent *e = readdir(d)) {
                const char *n = e->d_name;
                if (strlen(n) > 4 && strncmp(n, "pdu.", 4) == 0 && !strchr(n + 4, '.')) {
                    logfile_t f;
                    f.suffix = 9;
                    f.name = dir + n;
                    k.logfiles.push_back(f);
                }
            }
            closedir(d);
        }
    }
    std::stable_sort(
        k.logfiles.begin(), k.logfiles.end(),
        [](const logfile_t &a, const logfile_t &b) { return mtime_of(a.name) < mtime_of(b.name); });
    for (logfile_t &f : k.logfiles) {
        if (f.suffix >= 0)
            for (int i = f.suffix; i >= 1; i--) read_one(&k, f.name + "." + std::to_string(i));
        read_one(&k, f.name);
    }
    fflush(stdout);
    kuv_close_sessions(&k);
    fflush(stdout);
    kuv_free(&k);
    return 0;
}
