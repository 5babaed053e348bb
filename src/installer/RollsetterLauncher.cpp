/*
 * Puts together the deployer's command line, spawns it in the program's own folder, and later
 * turns the ended child's wait result into one exit number.
 */
#include "installer/RollsetterLauncher.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/core/CleanSpawn.h"

extern char** environ;

RollsetterLauncher::Started RollsetterLauncher::start(const std::string& program) const {
    Started started;
    std::vector<std::string> args = prefix_;
    args.push_back(program);
    args.push_back("--install");
    args.push_back("--ui");
    args.insert(args.end(), extraArguments_.begin(), extraArguments_.end());
    std::vector<char*> argv;
    // These pointers go into the strings of args, so args must not change from here until the
    // spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // Keeps the trailing slash. Without a slash, npos + 1 wraps to 0, so the folder is empty and
    // no chdir is added.
    std::string folder = program.substr(0, program.rfind('/') + 1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    // A session of its own, and no signal mask or handler of ours.
    foundation::CleanSpawnAttributes attr;
    int r = posix_spawnp(&started.pid, argv[0], &actions, attr.get(), argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (r != 0) {
        started.error = r;
        started.pid = -1;
        return started;
    }
    started.pidfd = foundation::UniqueFd(pidfd_open(started.pid, 0));
    return started;
}

int RollsetterLauncher::collect(int pidfd) {
    siginfo_t info{};
    // With WNOHANG waitid also succeeds when the child is still running, leaving si_pid at 0,
    // hence the second test.
    if (waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) != 0 ||
        info.si_pid == 0)
        return -1;
    return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
}
