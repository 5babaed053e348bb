// Starts the installation deployer with administrator rights.
//
// Production runs `pkexec <folder>/Rollsetter --install --ui`: polkit asks the user
// for an administrator's credentials, and pkexec ends with 126 when the dialog was
// dismissed and 127 when authorization was refused (or pkexec failed) without
// starting the deployer. Tests start the program directly (no prefix) and may add
// arguments of their own after the deployer's.
//
// The child runs detached (a session of its own, the program's folder as its
// current directory), so the deployer outlives a front-end that quits; its end is
// reported through a pidfd, which the caller watches and reaps with collect().
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "foundation/core/UniqueFd.h"

class RollsetterLauncher {
  public:
    // pkexec's answers when it did not start the program.
    static constexpr int kAuthorizationDismissed = 126;
    static constexpr int kNotAuthorized = 127;

    explicit RollsetterLauncher(std::vector<std::string> prefix = {"pkexec"},
                                std::vector<std::string> extraArguments = {})
        : prefix_(std::move(prefix)), extraArguments_(std::move(extraArguments)) {}

    struct Started {
        int error = 0;  // 0, or the errno of a failed start
        pid_t pid = -1;
        foundation::UniqueFd pidfd;  // readable when the child has ended
    };
    // Starts `program` (an absolute path) with "--install" "--ui".
    Started start(const std::string& program) const;

    // The exit status of the ended child behind `pidfd` (128 + the signal for a
    // child killed by one); -1 when it has not ended.
    static int collect(int pidfd);

    const std::vector<std::string>& prefix() const { return prefix_; }

  private:
    std::vector<std::string> prefix_;
    std::vector<std::string> extraArguments_;
};
