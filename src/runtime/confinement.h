#pragma once

namespace staticd {

// What confineProcess() put in place. Each part is left out, without a word,
// where the kernel lacks it; none of them can be undone.
struct Confinement {
    bool noNewPrivileges = false;  // PR_SET_NO_NEW_PRIVS
    int landlockAbi = 0;           // 0: the file system is not restricted
    bool syscallFilter = false;    // the seccomp filter is loaded
};

// Whether this build confines itself at all (STATICD_CONFINE in CMake).
bool confinementBuiltIn();

// Confines the process to what serving needs once its listener is open:
// reading files, accepting on and using the sockets it has, writing to the
// descriptors it holds, making threads. The file system becomes read-only
// (Landlock), and a system-call filter refuses starting programs and
// processes, new sockets and outgoing connections, changes to the file
// system, mounts, modules, keys, namespaces and identities with EPERM.
// Landlock binds only the calling thread and the threads it starts later, so
// this is called before any other thread exists. Does nothing in a build
// without confinement.
Confinement confineProcess();

// Its two halves, which a cost bench applies one at a time; each needs
// no_new_privs first. loadSyscallFilter returns whether the filter is
// loaded, restrictFileSystem the Landlock ABI in force (0: none); Landlock
// refuses truncation as well when asked to, for a process that the filter
// does not guard.
bool loadSyscallFilter();
int restrictFileSystem(bool truncation);

}  // namespace staticd
