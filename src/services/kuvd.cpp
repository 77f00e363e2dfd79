// The entry of kuvd: command line, run mode, configuration, control segment, detaching from
// the terminal with the start-up pipe, and the start-up of every subsystem in its fixed order
// (later steps rely on the stores, profiles and plugins that earlier ones opened).
#include <curl/curl.h>
#include <errno.h>
#include <fcntl.h>
#include <libxml/parser.h>
#include <mysql.h>
#include <nng/nng.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "connectors/connector-config.h"
#include "foundation/avl/avl-tarnel.h"
#include "foundation/dbconfig.h"
#include "foundation/dynconf3.h"
#include "foundation/list.h"
#include "foundation/lock.h"
#include "foundation/log.h"
#include "foundation/logfile.h"
#include "foundation/memory.h"
#include "foundation/periodic.h"
#include "foundation/proctitle.h"
#include "foundation/shm.h"
#include "foundation/util.h"
#include "foundation/version.h"
#include "foundation/zotthread.h"
#include "messages/dlr-expire.h"
#include "messages/dlr.h"
#include "messages/keyword.h"
#include "messages/wsp.h"
#include "services/kuvd-engine.h"
#include "services/kuvd.h"
#include "stores/db.h"
#include "stores/dirinfo.h"
#include "stores/dlr-db.h"
#include "stores/failedaddr.h"
#include "stores/kwsession.h"
#include "stores/kwstore.h"
#include "stores/mysql.h"
#include "stores/persist.h"
#include "stores/qe-db.h"
#include "stores/qe-http.h"
#include "stores/routestatus.h"
#include "stores/sat-db.h"
#include "stores/sat.h"
#include "stores/scts.h"
#include "stores/seqno.h"
#include "foundation/domain.h"

namespace {

// A detached daemon's standard output and error go to /dev/null once its start is reported.
bool quiet_after_start = false;

const char *const help_lines[] = {
    "Syntax:\nkuvd [options]\n\n",
    "Options:\n",
    "--help         Display this help information\n",
    "--refresh      Refresh running server\n",
    "--reload       Refresh running server, keeping all connectors open\n",
    "--stop         Stop running server\n",
    "--debug        Set debug level to DEBUG\n",
    "--fg           Run in foreground\n",
    "--upgradedb    Upgrade the database schema\n",
    "--upgradesql   Print the SQL commands to upgrade the database schema\n",
    "--nostdout     Don't send log output to stdout\n",
    "--threadcount  Count the number of threads that can be created\n",
    "--exportxml    Export the databases to the file 'kuv.xml'\n",
    "--importxml    Import the messages from the file 'kuv.xml'.\n",
    "--initdbconfig Copy settings from server.cfg to the database.\n",
    "--seqno <n>    Restart the message ids at n (after a restore from a backup)\n",
};

bool is_mode(int mode) {
    return kuvdrunmode == mode;
}

// A --seqno value restarts the message ids; a text that is no number must not silently
// restart them at 0 and hand out ids that were used before.
bool parse_seqno(const char *text, long *out) {
    if (!text || !*text) return false;
    for (const char *p = text; *p; p++)
        if (*p < '0' || *p > '9') return false;
    errno = 0;
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    if (errno != 0 || !end || *end) return false;
    *out = v;
    return true;
}

// Store adapters: the stores take the back end as a plain number.
void set_kwsession_backend(backend_t b) {
    kwsession_db_setbackend(b);
}
void set_sat_backend(backend_t b) {
    sat_db_setbackend(b);
}
void set_dlr_backend(backend_t b) {
    dlr_db_setbackend(b);
}
void set_scts_backend(backend_t b) {
    scts_db_setbackend(b);
}
void set_qe_backend(backend_t b) {
    qe_db_setbackend(b);
}
// Naming the service module here links it into the daemon: its store operations install
// themselves only when it is linked, and nothing else of the daemon refers to it.
void use_qe_service(service_t *s) {
    qe_service_use(s);
    qe_db_use_service(s);
}
void set_qeinfo_backend(backend_t b) {
    qeinfo_db_setbackend(b);
}
void set_kwstore_backend(backend_t b) {
    kwstore_db_setbackend(b);
}

std::string config_text(dynconf3_t *dc, conf_name_t name) {
    vbuf_t *buf = nullptr;
    dynconf3_get_string_value(dc, name, &buf);
    std::string s = buf ? std::string(vbuf_tostring(buf), size_t(vbuf_length(buf))) : std::string();
    vbuf_destroy(buf);
    return s;
}

// The export and the import open the stores that a running daemon holds locked: said on
// standard error, where the operator who ran the command looks, and not only in the log.
bool stores_held_by_running_daemon() {
    // A look of its own at the segment: shm_create would take the segment for this process,
    // and this process's cleanup would then remove the running daemon's.
    int id = shmget(key_t(shmkey ? shmkey : SHM_DEFAULT_KEY), 0, 0);
    void *ptr = id < 0 ? (void *)-1 : shmat(id, nullptr, SHM_RDONLY);
    if (ptr == (void *)-1) return false;
    pid_t pid = kuvd_shm_pid(static_cast<unsigned char *>(ptr));
    shmdt(ptr);
    if (pid <= 0 || (kill(pid, 0) != 0 && errno == ESRCH)) return false;
    fprintf(stderr,
            "kuvd: the stores in %s are held by the running kuvd (process %d): %s needs them "
            "to itself. Stop that kuvd (kuvd --stop), run %s, then start it again.\n",
            spooldir ? spooldir : "the spool directory", int(pid),
            is_mode(KUVD_MODE_EXPORTXML) ? "--exportxml" : "--importxml",
            is_mode(KUVD_MODE_EXPORTXML) ? "--exportxml" : "--importxml");
    return true;
}

// A database profile that stays unreachable ends the daemon as a stop does, whatever its
// threads have in hand, and the service manager sees a failure it may restart on.
void db_profile_lost(const char *) {
    kuvd_request_stop(1);
}

// A failed start-up step before the start barrier (startlock) is taken: the configuration is
// dropped.
int run_failed(dynconf3_t *dc) {
    dynconf3_discard(dc);
    return 1;
}

// A failed start-up step once the barrier is held: the configuration is dropped and the
// connector threads waiting on startlock may go (they find nothing to do and end at shutdown).
int run_failed_held(dynconf3_t *dc) KUV_RELEASE(startlock) {
    dynconf3_discard(dc);
    mutex_unlock(startlock);
    return 1;
}

void *kuv_counter_worker(void *arg) {
    auto *m = static_cast<pthread_mutex_t *>(arg);
    pthread_mutex_lock(m);
    pthread_mutex_unlock(m);
    return nullptr;
}

void write_startup_ok(void) {
    if (pipefd[1] < 0) return;
    if (quiet_after_start) {
        fflush(stdout);
        fflush(stderr);
        int fd = open("/dev/null", O_WRONLY);
        if (fd >= 0) {
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
            if (fd > STDERR_FILENO) close(fd);
        }
    }
    ssize_t n;
    do {
        n = write(pipefd[1], "0", 1);
    } while (n < 0 && errno == EINTR);
    // The parent has its answer; later failures go to the log only.
    close(pipefd[1]);
    pipefd[1] = -1;
}

// Why the control segment could not be taken, on standard error as every start-up refusal: a
// segment that another user made (or one open to others) is not taken over, since its maker
// could stop or refresh the daemon through it; a segment still attached means another daemon
// runs on the key; anything else is the system's own reason.
void report_segment_refused(int key) {
    int err = errno;
    long creator = -1;
    int own = shm_segment_is_own(key, &creator);
    int id = shmget(key_t(key), 0, 0);
    struct shmid_ds ds;
    if (own == 0) {
        std::string who = "an unknown user";
        if (creator >= 0) {
            who = "uid " + std::to_string(creator);
            struct passwd pw, *found = nullptr;
            char buf[1024];
            if (getpwuid_r(uid_t(creator), &pw, buf, sizeof buf, &found) == 0 && found)
                who = std::string(found->pw_name) + " (" + who + ")";
        }
        fprintf(stderr,
                "Server could not be started: the shared memory segment with key=0x%08x was "
                "made by %s and is not the daemon user's own, or is open to other users.\n"
                "Display existing segments with \"ipcs -m\"; remove that one (ipcrm) or choose "
                "another SHMKEY.\n",
                unsigned(key), who.c_str());
    } else if (id >= 0 && shmctl(id, IPC_STAT, &ds) == 0 && ds.shm_nattch > 0) {
        fprintf(stderr, "Server could not be started: another kuvd holds SHMKEY %d.\n", key);
    } else {
        fprintf(stderr, "Server could not be started: shared memory segment with key=0x%08x: %s.\n",
                unsigned(key), strerror(err ? err : EACCES));
        fprintf(stderr, "Display existing segments with \"ipcs -m\".\n");
    }
    fflush(stderr);
}

bool refuse_connector_sections(dynconf3_t *dc) {
    vbuf_t why;
    vbuf_init0(&why);
    bool refused = connector_sections_precheck(dc, &why) > 0;
    if (refused) {
        fputs(vbuf_notnull(&why), stderr);
        fputs("Server not started.\n", stderr);
        fflush(stderr);
        xlog_lines(XLOG_CRITICAL, "", vbuf_notnull(&why));
        xlog(XLOG_CRITICAL, "Server not started.\n");
    }
    vbuf_freeptr(&why);
    return refused;
}

// INSTANCES defaults to 0, and a connector without instances neither listens nor connects:
// said while the shell still listens, as the configuration is otherwise taken without a word.
void idle_connector_note(const char *name, conf_section_t *section, void *) {
    if (dynconf3_section_get_long_value_without_inheritance(section, CONF_CONNECTOR_VIRTUAL, 0) > 0)
        return;
    vbuf_t *type = nullptr;
    int found = 0;
    dynconf3_section_get_string_value_or_empty(section, CONF_CONNECTOR_TYPE, &type, &found);
    bool directed = found && (strcmp(vbuf_notnull(type), "INCOMING") == 0 ||
                              strcmp(vbuf_notnull(type), "OUTGOING") == 0);
    vbuf_destroy(type);
    if (directed && dynconf3_section_get_long_value(section, CONF_CONNECTOR_INSTANCES, 0) <= 0)
        fprintf(stderr, "Connector `%s' has INSTANCES 0: no instance runs\n", name);
}

void note_idle_connectors(dynconf3_t *dc) {
    dynconf3_foreach_section(dc, CONF_SECTION_CONNECTOR, idle_connector_note, nullptr);
    fflush(stderr);
}

}  // namespace

extern "C" {

int get_options(int argc, char **argv) {
    int i = 1;
    for (; i < argc; i++) {
        const char *arg = argv[i];
        if (arg[0] != '-') break;
        bool twodash = arg[1] == '-';
        std::string name = arg + (twodash ? 2 : 1);
        if (name == "debug" || name == "debug2") {
            xloglevel = cc_loglevel = dlr_loglevel = XLOG_DEBUG2;
            loglevelfromcmd = 1;
            logstdout = 1;
        } else if (name == "nostdout") {
            logstdout = 0;
        } else if (name == "fg") {
            keeptty = 1;
        } else if (name == "help" || (!twodash && name == "h")) {
            version_info();
            for (const char *line : help_lines) fputs(line, stdout);
            fflush(stdout);
            exit(0);
        } else if (name == "refresh") {
            kuvdrunmode = KUVD_MODE_REFRESH;
        } else if (name == "reload") {
            kuvdrunmode = KUVD_MODE_RELOAD;
        } else if (name == "stop") {
            kuvdrunmode = KUVD_MODE_STOP;
        } else if (name == "upgradedb") {
            kuvdrunmode = KUVD_MODE_UPGRADEDB;
            keeptty = 1;
        } else if (name == "upgradesql") {
            kuvdrunmode = KUVD_MODE_UPGRADESQL;
            keeptty = 1;
        } else if (name == "threadcount") {
            kuv_countthreads();
            exit(0);
        } else if (name == "verify") {
            kuvdrunmode = KUVD_MODE_VERIFY;
            logstdout = 1;
        } else if (name == "importxml") {
            kuvdrunmode = KUVD_MODE_IMPORTXML;
            logstdout = 1;
        } else if (name == "exportxml") {
            kuvdrunmode = KUVD_MODE_EXPORTXML;
            logstdout = 1;
        } else if (name == "initdbconfig") {
            kuvdrunmode = KUVD_MODE_INITDBCONFIG;
        } else if (name == "testing") {
            for_testing = 1;
        } else if (twodash && name == "yes") {
            yes_entered = 1;
        } else if (name == "seqno") {
            if (i + 1 >= argc) {
                fputs("Missing value for --seqno\n", stderr);
                exit(1);
            }
            long v = 0;
            if (!parse_seqno(argv[++i], &v)) {
                fprintf(stderr, "Invalid value for --seqno: %s\n", argv[i]);
                exit(1);
            }
            seqno_start = v;
            printf("Seqno will restart at %ld\n", seqno_start);
        } else {
            fail_invalidoption("kuvd", arg);
            fflush(stdout);
            exit(1);
        }
    }
    return i;
}

void disconnect_tty(void) {
    fflush(stdout);
    if (pipe(pipefd) != 0) {
        pipefd[0] = pipefd[1] = -1;
        return;
    }
    // Programs the daemon starts later must not hold the pipe open.
    fcntl(pipefd[0], F_SETFD, FD_CLOEXEC);
    fcntl(pipefd[1], F_SETFD, FD_CLOEXEC);
    pid_t pid = fork();
    if (pid < 0) {
        printf("Could not disconnect from tty, terminating.");
        fflush(stdout);
        _exit(1);
    }
    if (pid > 0) {
        close(pipefd[1]);
        char c = 0;
        ssize_t n;
        do {
            n = read(pipefd[0], &c, 1);
        } while (n < 0 && errno == EINTR);
        if (n == 1 && c == '0') _exit(0);
        if (n != 1) {
            // The daemon ended before it could report: that is no start.
            fputs("Server not started: it ended during start-up, see its log.\n", stdout);
            fflush(stdout);
            _exit(1);
        }
        char buf[257];
        ssize_t m;
        do {
            m = read(pipefd[0], buf, 256);
        } while (m < 0 && errno == EINTR);
        if (m > 0) fwrite(buf, 1, size_t(m), stdout);
        fflush(stdout);
        _exit((c >= '1' && c <= '9') ? c - '0' : 1);
    }
    close(pipefd[0]);
    pipefd[0] = -1;
    int fd = open("/dev/null", O_RDONLY);
    if (fd < 0) exit(1);
    if (fd != STDIN_FILENO) {
        dup2(fd, STDIN_FILENO);
        close(fd);
    }
    // Standard output and error stay the shell's while the parent waits for the start-up's
    // outcome: what the start-up has to say (a users file that stops on a row, say) reaches
    // the one who started the daemon. They leave the terminal once the start is reported.
    quiet_after_start = !loglevelfromcmd;
    setsid();
}

void setup_signals(void) {
    sigset_t set;
    sigfillset(&set);
    sigdelset(&set, SIGKILL);
    sigdelset(&set, SIGSTOP);
    sigdelset(&set, SIGTERM);
    sigprocmask(SIG_SETMASK, &set, nullptr);
    pthread_sigmask(SIG_SETMASK, &set, nullptr);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = caught_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGTERM, &sa, nullptr);
}

int load_sat_and_kwsession(void) {
    if (sat_db_loadall() != 0) {
        pipelog(1, XLOG_CRITICAL, "Can't open the sat database.\n");
        return 1;
    }
    return kwsessions_load();
}

void kuv_countthreads(void) {
    struct probe {
        pthread_t thread;
        pthread_mutex_t *mutex;
    };
    std::vector<probe> kept;
    for (;;) {
        auto *m = new pthread_mutex_t;
        pthread_mutex_init(m, nullptr);
        pthread_mutex_lock(m);
        pthread_attr_t attr;
        bool have_attr = pthread_attr_init(&attr) == 0;
        size_t stack = 0;
        if (have_attr && pthread_attr_getstacksize(&attr, &stack) == 0)
            pthread_attr_setstacksize(&attr, 524288);
        pthread_t t;
        int rc = pthread_create(&t, have_attr ? &attr : nullptr, kuv_counter_worker, m);
        if (have_attr) pthread_attr_destroy(&attr);
        if (rc != 0) {
            pthread_mutex_unlock(m);
            pthread_mutex_destroy(m);
            delete m;
            break;
        }
        kept.push_back({t, m});
    }
    threadmax = int(kept.size());
    fprintf(stderr, "%s: Successfully created %d threads.\n", __func__, threadmax);
    for (auto &p : kept) {
        pthread_mutex_unlock(p.mutex);
        pthread_join(p.thread, nullptr);
        pthread_mutex_destroy(p.mutex);
        delete p.mutex;
    }
}

}  // extern "C"

namespace {

// run_modes_t - the run mode of this process, as the start-up steps test it
struct run_modes_t {
    bool verify = is_mode(KUVD_MODE_VERIFY);
    bool server = is_mode(KUVD_MODE_SERVER);
    bool exportxml = is_mode(KUVD_MODE_EXPORTXML);
    bool importxml = is_mode(KUVD_MODE_IMPORTXML);
};

// run_start_plugins - the helper, the plugins, the database threads and the id sequence
bool run_start_plugins(dynconf3_t *dc, const run_modes_t &m) {
    periodic_init();
    periodic_log(nullptr, nullptr);

    if (m.server && kuvd_yoqhelper_start() != 0) {
        pipelog(1, XLOG_CRITICAL, "Can't start the YOQ helper\n");
        return false;
    }
    if (kuvd_plugins_create(dc) == -1) {
        pipelog(1, XLOG_CRITICAL, "kuvd: Not able to load plugin libraries, exiting.\n");
        return false;
    }
    backend_t seqno_backend =
        backend_from_key(dc, CONF_BACKEND_SEQNO, BACKEND_LEVELDB, nullptr, nullptr);
    if (seqno_backend == BACKEND_NONE) return false;
    if (db_createall(dc) == -1) {
        pipelog(1, XLOG_CRITICAL, "kuvd: Not able to create database threads, exiting.\n");
        return false;
    }
    if (!is_mode(KUVD_MODE_UPGRADESQL) && !m.verify) {
        if (qe_seqno_init(dc, seqno_backend) != 0) {
            pipelog(1, XLOG_CRITICAL, "Can't open the seqno database.\n");
            return false;
        }
        if (kuvd_plugins_start() != 0) {
            pipelog(1, XLOG_CRITICAL, "kuvd: Not able to start plugin libraries, exiting.\n");
            return false;
        }
    }
    return true;
}

// run_schema - the database profile, the schema upgrade and configuration copy runs, the check
bool run_schema(dynconf3_t *dc) {
    std::string dbprofile = config_text(dc, CONF_DBPROFILE);
    globalprofile = dbprofile.empty() ? nullptr : db_findprofile(dbprofile.c_str());

    if (is_mode(KUVD_MODE_UPGRADEDB) || is_mode(KUVD_MODE_UPGRADESQL)) {
        if (dbprofile.empty()) {
            fputs("kuvd: The parameter DBPROFILE must be set in the server.cfg file.\n", stderr);
            exit(1);
        }
        if (!globalprofile) {
            fprintf(stderr, "kuvd: Can't find DB profile `%s'\n", dbprofile.c_str());
            exit(1);
        }
        int steps = 0;
        int rc = kuvd_schema_upgrade(is_mode(KUVD_MODE_UPGRADEDB), &steps);
        if (rc != 0)
            fputs(
                "kuvd: Schema upgrade aborted or failed. Please check the log for details.\n"
                "Have you run the SQL script to create new tables?\n",
                stderr);
        else if (steps > 0 && is_mode(KUVD_MODE_UPGRADEDB))
            fputs("kuvd: Schema upgraded successfully. Now you can restart kuvd.\n", stderr);
        else if (steps > 0)
            fputs("kuvd: After running the SQL commands above, you can restart kuvd.\n", stderr);
        else
            fputs("kuvd: The database schema is already up-to-date.\n", stderr);
        return false;
    }
    if (kuvd_schema_check() == -1) return false;
    if (is_mode(KUVD_MODE_INITDBCONFIG)) {
        dynconf_init_dbconfig(dc);
        return false;
    }
    return true;
}

// run_open_stores - the credit setting, the session, route, SAT, report and SCTS stores
bool run_open_stores(dynconf3_t *dc, const run_modes_t &m) {
    use_kuvuser_credit = int(dynconf3_get_long_value(dc, CONF_USE_KUVUSER_CREDIT, 0));
    if (use_kuvuser_credit && get_nodeid(dc) == 0) {
        use_kuvuser_credit = 0;
        xlog(XLOG_CRITICAL, "kuvd: USE_KUVUSER_CREDIT requires NODEID to be non-zero.\n");
    }

    if (!m.verify && kuv_backend_set(dc, CONF_BACKEND_KWSESSION, BACKEND_LEVELDB, nullptr,
                                     set_kwsession_backend) != 0)
        return false;
    if (kuvd_routelist_init(dc, !m.verify) != 0) {
        pipelog(1, XLOG_CRITICAL, "Can't open the kwsession database.\n");
        return false;
    }
    if (!m.verify) {
        if (kuv_backend_set(dc, CONF_BACKEND_SAT, BACKEND_LEVELDB, nullptr, set_sat_backend) != 0)
            return false;
        if (satpool_createall(dc, 1) == -1) {
            pipelog(1, XLOG_CRITICAL, "kuvd: Not able to create satpools, exiting.\n");
            return false;
        }
    }
    if (kuv_backend_set(dc, CONF_BACKEND_DLR, BACKEND_LEVELDB, nullptr, set_dlr_backend) != 0)
        return false;
    if (!m.verify && dlr_init() != 0) {
        pipelog(1, XLOG_CRITICAL, "Can't open the DLR database.\n");
        return false;
    }
    if (kuv_backend_set(dc, CONF_BACKEND_SCTS, BACKEND_TC, nullptr, set_scts_backend) != 0)
        return false;
    if (!m.verify && scts_db_init() != 0) return false;
    if (failure_init(dc) != 0) return false;
    return true;
}

// run_build_connectors - the orphans, the stored reports, the state store and every connector
bool run_build_connectors(dynconf3_t *dc, const run_modes_t &m) {
    if (kuvd_orphans_init(dc) != 0) return false;
    if ((m.server || m.exportxml) && dlr_import(1) != 0) {
        pipelog(1, XLOG_CRITICAL, "Could not load DLR records\n");
        return false;
    }
    if (!m.verify) {
        backend_t b =
            backend_from_key(dc, CONF_BACKEND_CONNECTORSTATE, BACKEND_LEVELDB, nullptr, nullptr);
        if (b == BACKEND_NONE) return false;
        if (kuvd_connectorstate_init(b) != 0) {
            pipelog(1, XLOG_CRITICAL, "Selected backend not supported for ConnectorState\n");
            return false;
        }
    }
    if (update_connectors(dc, 0, m.verify ? 1 : 0, m.verify ? 0 : 1) != 0) {
        if (m.server)
            pipelog(1, XLOG_CRITICAL,
                    "Could not create one or more connectors.\nServer not started.\nCheck your "
                    "configuration for errors, \"kuvd -verify\".\nCould it be that kuvd is "
                    "already running?\n");
        return false;
    }
    return true;
}

// run_users_file_refused - whether a users file stops on a row, said where the shell listens
bool run_users_file_refused() {
    // A users file that stops on a row would leave the accounts after it out, and their
    // clients refused as if their passwords were wrong: at start-up that is a mistake in the
    // configuration, refused as server.cfg's are (a refresh keeps the running accounts).
    if (connector_usersfile_failures() <= 0) return false;
    const char *why =
        "Server not started: a users file stops on a row (named above); kuvd starts only "
        "with every account of its users files.\n";
    fputs(why, stderr);
    fflush(stderr);
    xlog(XLOG_CRITICAL, "%s", why);
    // The status the waiting parent ends with; the reason went to standard error above.
    while (pipefd[1] >= 0 && write(pipefd[1], "3", 1) < 0 && errno == EINTR) {
    }
    return true;
}

// run_open_message_stores - the services, the message, status and keyword stores
bool run_open_message_stores(dynconf3_t *dc, const run_modes_t &m) {
    if (m.importxml || m.verify) kuvd_routelist_refresh(dc);
    if (m.server || m.exportxml) {
        if (kuvd_services_create_all(dc) != 0) return false;
        if (kuv_backend_set(dc, CONF_BACKEND_QE, BACKEND_LEVELDB, use_qe_service, set_qe_backend) !=
            0)
            return false;
        int rc = qe_db_init();
        if (rc != 0) {
            pipelog(1, XLOG_CRITICAL,
                    "Could not initialize message store, qe_db_init returned %d\n", rc);
            return false;
        }
    }
    if (kuv_backend_set(dc, CONF_BACKEND_QEINFO, BACKEND_LEVELDB, nullptr, set_qeinfo_backend) != 0)
        return false;
    if (!m.verify && kuvd_routelog_init(dc) != 0) {
        pipelog(1, XLOG_CRITICAL, "Can't open the qeinfo database.\n");
        return false;
    }
    // An id file older than the stores (a restore from copies taken apart, or one without
    // it) would hand out ids that messages and their reports already carry.
    if (m.server && seqno_start < 0) {
        int64_t held = qeinfo_db_newest_id();
        if (held > 0 && seqno_move_past(held) == 1)
            xlog(XLOG_WARNING,
                 "kuvd: the id file was behind the stores, which hold id %lld: ids go on after "
                 "it\n",
                 (long long)held);
    }
    if (kuv_backend_set(dc, CONF_BACKEND_KWSTORE, BACKEND_TC, nullptr, set_kwstore_backend) != 0)
        return false;
    if (!m.verify) kwstore_init();
    return true;
}

// run_one_off - the import, export and verify runs; false for a server run. The runs that
// start no server let the start barrier go when they are done (run): it is destroyed at the
// end, which a held mutex must not be.
bool run_one_off(dynconf3_t *dc, const run_modes_t &m) {
    if (m.importxml) {
        dynconf3_use(dc);
        persist_importxml();
        return true;
    }
    if (m.exportxml) {
        dynconf3_use(dc);
        if (load_sat_and_kwsession() == 0) export_spool();
        return true;
    }
    if (m.verify) {
        dynconf3_use(dc);
        kuvd_connector_verifyall();
        return true;
    }
    return false;
}

// run_server - the server's start: the first refresh, the stored messages, then the main loop
int run_server(dynconf3_t *dc) KUV_RELEASE(startlock) {
    if (kuvd_user_ops_init(dc) != 0) return run_failed_held(dc);
    // A stop asked for while the daemon was starting is kept.
    unsigned char expected = KUVD_STATUS_STARTING;
    if (shmptr)
        __atomic_compare_exchange_n(shmptr, &expected, (unsigned char)KUVD_STATUS_RUNNING, false,
                                    __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    char version[64];
    xlog(XLOG_CRITICAL, "kuvd will start (version %s, %s)\n", version_get(version, kuv_release),
         version_getos());
    setup_signals();
    xmlInitParser();
    wsp_init();
    if (server_refresh(dc, 1, 0, nullptr) != 0)
        xlog(XLOG_ERROR, "%s: the first refresh failed\n", __func__);
    dynconf3_use(dc);
    kuvd_engine_load();
    dirinfo_init();
    kuvd_queues_load();
    int rc = qe_db_loadall();
    if (rc != 0) {
        // A failed queue load keeps the start-up's name "run", which operators watch for.
        xlog(XLOG_WARNING, "%s: qe_db_loadall returned %d\n", "run", rc);
        mutex_unlock(startlock);
        return 1;
    }
    if (load_sat_and_kwsession() != 0) {
        mutex_unlock(startlock);
        return 1;
    }
    persist_load();
    dns_init(dc);
    kuvd_engine_ready();
    count_threads();
    write_startup_ok();
    log_enable_flushlogs();
    kuvd_merge_start();
    mutex_unlock(startlock);
    xlog(XLOG_CRITICAL, "kuvd started\n");
    kuvd_engine_go();
    main_loop();
    xlog(XLOG_CRITICAL, "kuvd will shut down\n");
    return kuvd_requested_status();
}

}  // namespace

extern "C" {

int run(dynconf3_t *dc) {
    const run_modes_t m;
    if ((m.exportxml || m.importxml) && stores_held_by_running_daemon()) return run_failed(dc);
    if (!run_start_plugins(dc, m) || !run_schema(dc) || !run_open_stores(dc, m))
        return run_failed(dc);

    startlock = mutex_create();
    mutex_lock(startlock);

    if (!run_build_connectors(dc, m)) return run_failed_held(dc);
    if (m.server && run_users_file_refused()) {
        run_failed_held(dc);
        return 3;
    }
    if (!run_open_message_stores(dc, m)) return run_failed_held(dc);
    if (run_one_off(dc, m)) {
        mutex_unlock(startlock);
        return 0;
    }
    return run_server(dc);
}

int kuvd_main(int argc, char **argv, char **envp) {
    kuv_envp = envp;
    init_set_proc_title(argc, argv, envp);

    int saved_level = xloglevel;
    xloglevel = -999;
    list_add_registrar(LISTTYPE_LL, ll_register);
    list_add_registrar(LISTTYPE_AVL_TARNEL, avl_tarnel_register);
    srand(unsigned(time(nullptr)));
    logserver_alloc();
    kuvdir = kuvdir_init();

    int next = get_options(argc, argv);
    if (next < argc) {
        fail_invalidoption("kuvd", argv[next]);
        fputs("Server not started.\n", stdout);
        fflush(stdout);
        exit(1);
    }
    qrp_init_options();
    db_add_registrar(DB_TYPE_MYSQL, "MYSQL", db_mysql_register);
    if (!loglevelfromcmd) xloglevel = saved_level;
    if (loglevelfromcmd) xloglevel = XLOG_DEBUG2;

    dynconf3_init();
    dynconf3_t *dc = dynconf3_new();
    if (!dc) {
        dynconf3_destroy();
        exit(3);
    }
    persistfiles = int(dynconf3_get_long_value(dc, CONF_PERSISTFILES, 1));
    persistdlrs = int(dynconf3_get_long_value(dc, CONF_PERSISTDLRS, persistfiles));
    if (!loglevelfromcmd) log_setlevels(dc, loglevelfromcmd, 1);
    set_time_offset(int(dynconf3_get_long_value(dc, CONF_TIME_OFFSET, 0)) * 60);
    mysql_server_init(0, nullptr, nullptr);

    spooldir = spooldir_init(dc);
    if (!spooldir) {
        // On standard error, where a service manager keeps it, with what and where: the log
        // line of the same failure may well have found no log file to go to either.
        fprintf(stderr, "Invalid spool directory: (missing, bad permissions, etc)\n%s\n",
                spooldir_problem());
        exit(1);
    }
    // A daemon that would run without a single log file starts only when it can write one.
    if (kuvdrunmode != KUVD_MODE_STOP && kuvdrunmode != KUVD_MODE_REFRESH &&
        kuvdrunmode != KUVD_MODE_RELOAD) {
        char why[4200];
        if (logserver_check_dir(why, sizeof why) != 0) {
            fprintf(stderr, "Server not started: %s\n", why);
            exit(1);
        }
    }

    shmkey = int(dynconf3_get_long_value(dc, CONF_SHMKEY, 0));
    switch (kuvdrunmode) {
        case KUVD_MODE_STOP: {
            dynconf3_discard(dc);
            int rc = kuvd_signal_stop();
            exit(rc == 0 ? 0 : 1);
        }
        case KUVD_MODE_REFRESH:
        case KUVD_MODE_RELOAD: {
            dynconf3_discard(dc);
            int rc = kuvd_signal_refresh(kuvdrunmode == KUVD_MODE_REFRESH ? 1 : 0);
            exit(rc == 0 ? 0 : 1);
        }
        case KUVD_MODE_SERVER:
            // A daemon that was killed and started again at once (as a service manager does)
            // may find its predecessor's children still letting go of the segment.
            kuvd_wait_dead_daemons_segment(shmkey, 10000);
            shmptr = static_cast<unsigned char *>(shm_create(shmkey, KUVD_SHM_SIZE, 1));
            if (!shmptr) {
                report_segment_refused(shmkey ? shmkey : SHM_DEFAULT_KEY);
                dynconf3_discard(dc);
                exit(1);
            }
            kuvd_shm_set_pid(shmptr, getpid());
            db_mysql_set_panic(db_profile_lost);
            // Said here, while the shell still listens on standard error: a daemon that starts
            // without the listener or connector it was configured with looks alive but is not.
            if (refuse_connector_sections(dc)) {
                shm_destroy();
                shmptr = nullptr;
                dynconf3_discard(dc);
                exit(1);
            }
            note_idle_connectors(dc);
            // A segment left behind by a daemon that died keeps its last request; this start
            // begins afresh.
            __atomic_store_n(&shmptr[0], (unsigned char)KUVD_STATUS_STARTING, __ATOMIC_SEQ_CST);
            __atomic_store_n(&shmptr[KUVD_SHM_REFRESH_RESULT], (unsigned char)0, __ATOMIC_SEQ_CST);
            break;
        default:
            keeptty = 1;
            break;
    }

    kuvd_engine_setup();
    zotthread_init();
    if (!keeptty) disconnect_tty();
    // The detached child is the daemon that --stop waits for, and the only process that holds
    // the segment: none of the processes it forks keeps it after the daemon has ended.
    kuvd_shm_set_pid(shmptr, getpid());
    if (shmptr) shm_keep_from_children(shmptr, KUVD_SHM_SIZE);
    curl_global_init(CURL_GLOBAL_ALL);

    int result = run(dc);
    cleanup();

    if (startlock) {
        mutex_destroy(startlock);
        startlock = nullptr;
    }
    kuvd_engine_release();
    curl_global_cleanup();
    for (;;) {
        int status;
        pid_t pid = waitpid(0, &status, 0);
        if (pid > 0 || (pid < 0 && errno == EINTR)) continue;
        break;
    }
    mysql_server_end();
    nng_fini();
    exit(result);
}

}  // extern "C"
