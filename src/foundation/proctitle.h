/* The process title: the fork helper of the external-program connectors and the workers it
 * forks name themselves in process listings ("kuvd - fork helper", "kuvd - fork worker"). */
#ifndef KUV_FOUNDATION_PROCTITLE_H
#define KUV_FOUNDATION_PROCTITLE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Records the program's arguments; called first thing in main. */
void init_set_proc_title(int argc, char **argv, char **envp);
/* Formats the title (at most 8191 bytes); it is cut to the room of the argument strings. */
void set_proc_title(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void set_proc_cleanup(void);

#ifdef __cplusplus
}
#endif

#endif
