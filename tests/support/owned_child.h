// SPDX-License-Identifier: MIT
#pragma once
// A child process that cannot outlive the test that started it. A test that fails an ASSERT
// returns early and skips its own kill; a test program that crashes runs no destructor at all;
// either way a child left running keeps the pipes of ctest open, and ctest then waits for it
// for ever. So every child is started here: between fork and exec it asks the kernel for
// SIGKILL when its parent ends (PR_SET_PDEATHSIG), and it does not start at all when the parent
// is gone already. The signal comes when the thread that started the child ends: start children
// from the test's own thread. The guards of the callers (destructors, the built console's reaper
// at the end of each test) end them earlier, the normal way. Linux only.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace tiltcal::testing {

/// In a child between fork and exec (async-signal-safe calls only): killed when `parent` ends.
inline void dieWithParent(pid_t parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) {
        ::_exit(127);
    }
}

/// One descriptor of the child: `fd` made a copy of `from`, or of `file` opened with `flags`.
struct ChildDescriptor {
    int fd;
    int from = -1;
    std::string file = {};
    int flags = O_WRONLY | O_CREAT | O_TRUNC;
};

/// Starts `argv[0]` (a path) with `argv` and the environment `envp` (null: this process's),
/// its descriptors set as `descriptors` says in that order, every other descriptor of this
/// process that is marked close-on-exec left behind. The child's pid, -1 when it could not start.
inline pid_t startOwnedChild(const std::vector<std::string>& argv, char* const* envp,
                             const std::vector<ChildDescriptor>& descriptors = {}) {
    std::vector<char*> args;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    char* const* env = envp != nullptr ? envp : environ;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid != 0) {
        return pid;
    }
    dieWithParent(parent);
    for (const ChildDescriptor& d : descriptors) {
        int from = d.from;
        if (!d.file.empty()) {
            from = ::open(d.file.c_str(), d.flags, 0644);
            if (from < 0) {
                ::_exit(127);
            }
        }
        if (from != d.fd && ::dup2(from, d.fd) < 0) {
            ::_exit(127);
        }
        if (!d.file.empty() && from != d.fd) {
            ::close(from);
        }
    }
    ::execve(args[0], args.data(), env);
    ::_exit(127);
}

}  // namespace tiltcal::testing
