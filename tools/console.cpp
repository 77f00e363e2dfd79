/* Line parsing of the console. Lines and argument counts beyond the parser's bounds are
 * refused with a message instead of being cut, so that a command never runs on half of
 * what the operator typed. */
#include "tools/console.h"

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "foundation/memory.h"

extern "C" {

// Turns one typed line into a heap-allocated command word with its arguments, and frees such a
// command again. parsecmd checks the length, trims the ends, cuts off the first word and splits
// the rest at spaces, allocating the command only once everything has been accepted. A refused
// line therefore leaves nothing to free, and an accepted one belongs to the caller until
// xcmd_free.
void xcmd_free(cmd_t *cmd) {
    if (!cmd) return;
    zot_free(cmd->cmd);
    for (char *a : cmd->args) zot_free(a);
    zot_free(cmd);
}

cmd_t *parsecmd(const char *line, int *fatal) {
    if (fatal) *fatal = 0;
    std::string text(line ? line : "");
    size_t body = text.size();
    while (body > 0 && (text[body - 1] == '\n' || text[body - 1] == '\r')) body--;
    // The line end is not counted, but the terminating NUL is.
    if (body + 1 > CMD_MAXLINE) {
        printf("Line too long (at most %d characters)\n", CMD_MAXLINE - 1);
        return nullptr;
    }
    auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    size_t b = 0, e = text.size();
    while (b < e && blank(text[b])) b++;
    while (e > b && blank(text[e - 1])) e--;
    text = text.substr(b, e - b);

    size_t sp = text.find(' ');
    // Without a space the whole text is the word. An empty line gives a command with an empty
    // word, not null.
    std::string word = text.substr(0, sp);
    std::vector<std::string> args;
    if (sp != std::string::npos) {
        const std::string rest = text.substr(sp + 1);
        size_t i = 0;
        while (i < rest.size()) {
            if (rest[i] == ' ') {
                i++;
                continue;
            }
            std::string arg;
            // A quote counts only at the start of an argument: a"b c" splits into a"b and c",
            // while "" is an empty argument.
            if (rest[i] == '"') {
                size_t close = rest.find('"', i + 1);
                // An unclosed quote takes the rest of the line.
                if (close == std::string::npos) {
                    arg = rest.substr(i + 1);
                    i = rest.size();
                } else {
                    arg = rest.substr(i + 1, close - i - 1);
                    i = close + 1;
                    if (i < rest.size() && rest[i] != ' ') {
                        printf("Syntax error\n");
                        // Set for this error alone; the other refusals return null with *fatal
                        // still 0.
                        if (fatal) *fatal = 1;
                        return nullptr;
                    }
                }
            } else {
                size_t end = rest.find(' ', i);
                if (end == std::string::npos) end = rest.size();
                arg = rest.substr(i, end - i);
                i = end;
            }
            // Tested before adding, so exactly CMD_MAXARGS arguments pass and the copy loop below
            // stays within that bound.
            if (args.size() == CMD_MAXARGS) {
                printf("Too many arguments (at most %d)\n", CMD_MAXARGS);
                return nullptr;
            }
            args.push_back(arg);
        }
    }
    // Zeroed, because xcmd_free walks all of args, including the slots left unused.
    auto *cmd = static_cast<cmd_t *>(zot_calloc(1, sizeof(cmd_t)));
    cmd->cmd = xstrdup(word.c_str());
    for (size_t k = 0; k < args.size(); k++) cmd->args[k] = xstrdup(args[k].c_str());
    return cmd;
}

}  // extern "C"
