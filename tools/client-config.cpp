/* client.cfg: KEY=value lines in the base directory; kept apart from the connection code so
 * that the reader can be tested and fuzzed on its own. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/secretfile.h"
#include "foundation/util.h"
#include "tools/client.h"

extern "C" {

// Holds the connection settings and fills them from two sources, client.cfg and the command line.
// client_init empties the port, reads the file and then has the tool parse its options, so an
// option wins over the file. The text settings are heap copies owned here and replaced through
// client_set, while the port is a buffer that the file reader appends to.
char *client_host = nullptr;
vbuf_t client_port;
char *client_username = nullptr;
char *client_password = nullptr;
int client_protocol = 0;
int quiet = 0;
int client_config_errno = 0;

// The old text is freed before the new one is copied, so value must not point into *global. A null
// value just clears the setting.
void client_set(char **global, const char *value) {
    zot_free(*global);
    *global = value ? xstrdup(value) : nullptr;
}

int client_take_option(int argc, char **argv, int *i) {
    const char *a = argv[*i];
    if (a[0] == '-' && a[1] == '-') a++;  // "--host" and "-host" alike
    auto value = [&]() -> char * {
        checkarg(argv[*i], *i, argc);
        // Leaves *i on the value, so the caller's next step forward reaches the following
        // argument.
        return argv[++*i];
    };
    if (strcmp(a, "-host") == 0) {
        client_set(&client_host, value());
    } else if (strcmp(a, "-port") == 0) {
        const char *v = value();
        // Empties the buffer first; otherwise the option would be appended to the port from the
        // file.
        vbuf_truncatehead(&client_port, vbuf_length(&client_port));
        vbuf_append(&client_port, v);
    } else if (strcmp(a, "-username") == 0) {
        client_set(&client_username, value());
    } else if (strcmp(a, "-password") == 0) {
        char *v = value();
        client_set(&client_password, v);
        // Only after client_set has made its copy, or the stored password would be the mask.
        client_hide_arg(v);
    } else {
        return 0;
    }
    return 1;
}

void client_config_path(char *buf, size_t size) {
    snprintf(buf, size, "%s/client.cfg", kuvdir ? kuvdir : "/etc/kuv");
}

int client_config_read(void) {
    char path[4096];
    client_config_path(path, sizeof path);
    client_config_errno = 0;
    FILE *f = fopen(path, "r");
    if (!f) {
        // Saved before logging, which may change errno; client_init reports it later.
        client_config_errno = errno;
        xlog(XLOG_ERROR, "client_config_read: could not open file `%s'\n", path);
        return -1;
    }
    // It holds the password the tools log on with, often an administrator's.
    char loose[4400];
    // A warning only: the file is still read.
    if (secretfile_loose(path, "the password the tools log on with", loose, sizeof loose))
        fprintf(stderr, "%s\n", loose);
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n;
    int lineno = 0;
    while ((n = getline(&line, &cap, f)) >= 0) {
        lineno++;
        if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
        // The shortest useful line is like "A=b", three bytes. "#" marks a comment only in the
        // first column.
        if (n < 3 || line[0] == '#') continue;
        // The first "=" splits, so "PASSWORD=a=b" gives "a=b". Blanks are kept: "HOST =x" is an
        // unknown keyword.
        char *eq = static_cast<char *>(memchr(line, '=', size_t(n)));
        if (!eq) {
            xlog(XLOG_WARNING, "missing '=' in file `%s' line %d\n", path, lineno);
            continue;
        }
        *eq = '\0';
        const char *value = eq + 1;
        if (strcmp(line, "HOST") == 0)
            client_set(&client_host, value);
        else if (strcmp(line, "PORT") == 0)
            vbuf_append(&client_port, value);
        else if (strcmp(line, "USERNAME") == 0)
            client_set(&client_username, value);
        else if (strcmp(line, "PASSWORD") == 0)
            client_set(&client_password, value);
        else
            xlog(XLOG_WARNING, "Unknown keyword in file %s line %d: %s\n", path, lineno, line);
    }
    free(line);
    fclose(f);
    return 0;
}

}  // extern "C"
