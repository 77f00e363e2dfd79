// A program's arguments and environment, made ready before a fork. Between fork() and exec
// the child of a test that runs threads of its own may call nothing that takes a lock: a
// lock another thread held at the fork (the allocator's, the environment's) stays held for
// good in the child, which then never reaches the exec. So no setenv() and no allocation
// there: the child calls execve() with what this holds.
#pragma once

#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char **environ;

namespace kuvtest {

class ExecPlan {
   public:
    // bin with args; the environment is this process's, with the lines of env ("NAME=value")
    // set or replaced.
    ExecPlan(const std::string &bin, const std::vector<std::string> &args,
             const std::vector<std::string> &env = {})
        : bin_(bin) {
        args_.push_back(bin);
        args_.insert(args_.end(), args.begin(), args.end());
        for (char **e = environ; e && *e; e++) {
            bool replaced = false;
            for (const std::string &v : env) {
                size_t name = v.find('=');
                if (name != std::string::npos && strncmp(*e, v.c_str(), name + 1) == 0)
                    replaced = true;
            }
            if (!replaced) env_.push_back(*e);
        }
        env_.insert(env_.end(), env.begin(), env.end());
        for (std::string &a : args_) argv_.push_back(a.data());
        argv_.push_back(nullptr);
        for (std::string &v : env_) envp_.push_back(v.data());
        envp_.push_back(nullptr);
    }
    ExecPlan(const ExecPlan &) = delete;
    ExecPlan &operator=(const ExecPlan &) = delete;

    // In the child: the exec, or _exit(127) when it failed.
    [[noreturn]] void exec() const {
        execve(bin_.c_str(), argv_.data(), envp_.data());
        _exit(127);
    }

   private:
    std::string bin_;
    std::vector<std::string> args_, env_;
    std::vector<char *> argv_, envp_;
};

}  // namespace kuvtest
