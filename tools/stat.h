/* kuvstat's tables, one per information request: each walks the reply's options in order
 * and prints fixed-width text on standard output. */
#ifndef KUV_TOOLS_STAT_H
#define KUV_TOOLS_STAT_H

#include <string>
#include <vector>

/* One live option of a reply, in stream order. */
struct stat_opt_t {
    int key;
    std::string value;
    int num() const;
};

/* How the tables look: instances shown, inactive rows hidden, the connector table's layout
 * (1 or 2), the name column (0: the longest name plus 1), and the one user whose instances
 * are shown. */
extern int stat_detailed, stat_skip_inactive, stat_format, stat_namewidth;
extern bool stat_have_user;
extern std::string stat_selected_user;

void stat_walk_connectors(const std::vector<stat_opt_t> &opts);
void stat_walk_databases(const std::vector<stat_opt_t> &opts);
void stat_walk_plugins(const std::vector<stat_opt_t> &opts);
void stat_walk_groups(const std::vector<stat_opt_t> &opts);
void stat_walk_zentrax(const std::vector<stat_opt_t> &opts);

#endif
