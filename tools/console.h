/* The console's command lines: a command word and up to ten arguments, blanks separating
 * them and double quotes holding blanks inside one argument. */
#ifndef KUV_TOOLS_CONSOLE_H
#define KUV_TOOLS_CONSOLE_H

#ifdef __cplusplus
extern "C" {
#endif

#define CMD_MAXLINE 256 /* bytes of a line, its line end included */
#define CMD_MAXARGS 10

typedef struct cmd_s {
    char *cmd;
    char *args[CMD_MAXARGS];
} cmd_t;

/* The parsed line, or NULL after printing why it is refused: "Syntax error\n" (the console
 * then ends), or a line or argument count beyond the bounds (*fatal stays 0 and the console
 * goes on). */
cmd_t *parsecmd(const char *line, int *fatal);
void xcmd_free(cmd_t *cmd);

#ifdef __cplusplus
}
#endif

#endif
