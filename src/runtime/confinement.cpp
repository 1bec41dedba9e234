#include "runtime/confinement.h"

// ThreadSanitizer creates its report files (log_path) when it first reports:
// a read-only file system would make a race found in the server vanish
// instead of failing the run, so that build does not confine itself.
#if defined(STATICD_CONFINE) && !defined(__SANITIZE_THREAD__)
#define STATICD_CONFINES 1
#else
#define STATICD_CONFINES 0
#endif

#include <sys/prctl.h>

#if STATICD_CONFINES
#include <fcntl.h>
#include <linux/landlock.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#endif

namespace staticd {

#if STATICD_CONFINES

namespace {

// Landlock's rights by ABI version. Older kernel headers lack the later
// ones; the bits are the kernel's interface and never change.
constexpr uint64_t fsExecute = 1ULL << 0;
constexpr uint64_t fsWriteFile = 1ULL << 1;
constexpr uint64_t fsMakeAndRemove = 0x1ff0;  // remove dir/file, make char..sym (bits 4-12)
constexpr uint64_t fsRefer = 1ULL << 13;      // ABI 2: links and renames across directories
constexpr uint64_t fsTruncate = 1ULL << 14;   // ABI 3
constexpr uint64_t fsIoctlDev = 1ULL << 15;   // ABI 5: ioctl on devices opened later
constexpr uint64_t netBindTcp = 1ULL << 0;    // ABI 4
constexpr uint64_t netConnectTcp = 1ULL << 1;
constexpr uint64_t scopeAbstractUnix = 1ULL << 0;  // ABI 6
constexpr uint64_t scopeSignal = 1ULL << 1;

// The kernel takes the shorter forms of this structure from older ABIs.
struct LandlockRulesetAttr {
    uint64_t handledAccessFs;
    uint64_t handledAccessNet;
    uint64_t scoped;
};

}  // namespace

// Every right that changes the file system or runs a file is handled and
// none is granted back by a rule, so each is refused everywhere; reading is
// not handled, so it stays allowed everywhere: a symbolic link in the tree
// may lead anywhere. The listener is bound before this, so no TCP bind or
// connect is left to allow either.
//
// Truncation is handled only where no system-call filter refuses truncate,
// ftruncate and O_TRUNC on every open: a domain that handles it makes every
// successful open walk the file's path up to the root to record the right on
// the file, about a microsecond per request. ioctl on devices costs nothing
// on the opens of regular files.
int restrictFileSystem(bool truncation) {
    long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 1) return 0;
    LandlockRulesetAttr attr{fsExecute | fsWriteFile | fsMakeAndRemove, 0, 0};
    std::size_t size = sizeof attr.handledAccessFs;
    if (abi >= 2) attr.handledAccessFs |= fsRefer;
    if (abi >= 3 && truncation) attr.handledAccessFs |= fsTruncate;
    if (abi >= 4) {
        attr.handledAccessNet = netBindTcp | netConnectTcp;
        size = offsetof(LandlockRulesetAttr, scoped);
    }
    if (abi >= 5) attr.handledAccessFs |= fsIoctlDev;
    if (abi >= 6) {
        attr.scoped = scopeAbstractUnix | scopeSignal;
        size = sizeof attr;
    }
    int fd = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, size, 0));
    if (fd < 0) return 0;
    long restricted = ::syscall(SYS_landlock_restrict_self, fd, 0);
    ::close(fd);
    return restricted == 0 ? static_cast<int>(abi) : 0;
}

namespace {

// A deny-list rather than an allow-list: the allocator, the C++ runtime and
// the sanitizer runtimes may make calls no test happens to reach (a first
// backtrace, a trim of the heap, a new kernel's variant of an old call), and
// an allow-list would turn each of them into a failure in production. What
// is listed here is never needed once the listener is open. A call with no
// argument test costs nothing per call: the kernel caches its constant
// verdict.
constexpr const char* deniedCalls[] = {
    // Starting programs and processes; threads come from clone (below).
    "execve", "execveat", "fork", "vfork",
    // Reaching into other processes.
    "ptrace", "process_vm_readv", "process_vm_writev", "kcmp", "pidfd_open", "pidfd_getfd",
    // New sockets and outgoing connections.
    "socket", "socketpair", "connect",
    // Changing the file system, for kernels without Landlock, for the
    // metadata Landlock does not cover, and truncation, which it leaves here.
    "creat", "truncate", "truncate64", "ftruncate", "ftruncate64", "mkdir", "mkdirat", "mknod",
    "mknodat", "rmdir", "unlink", "unlinkat", "rename", "renameat", "renameat2", "link", "linkat",
    "symlink", "symlinkat", "chmod", "fchmod", "fchmodat", "chown", "fchown", "lchown", "fchownat",
    "utime", "utimes", "utimensat", "futimesat", "setxattr", "lsetxattr", "fsetxattr",
    "removexattr", "lremovexattr", "fremovexattr",
    // Mounts.
    "mount", "umount2", "pivot_root", "chroot", "move_mount", "open_tree", "fsopen", "fsconfig",
    "fsmount", "fspick", "mount_setattr",
    // Kernel modules and kernels.
    "init_module", "finit_module", "delete_module", "kexec_load", "kexec_file_load",
    // Keys.
    "add_key", "request_key", "keyctl",
    // Namespaces, identities and capabilities.
    "unshare", "setns", "setuid", "setgid", "setreuid", "setregid", "setresuid", "setresgid",
    "setfsuid", "setfsgid", "setgroups", "capset",
    // Kernel interfaces an exploit reaches for; io_uring's operations would
    // pass by this filter altogether.
    "bpf", "perf_event_open", "userfaultfd", "io_uring_setup", "io_uring_enter",
    "io_uring_register", "open_by_handle_at", "name_to_handle_at", "quotactl", "swapon", "swapoff",
    "reboot", "syslog", "acct", "settimeofday", "clock_settime", "clock_adjtime", "adjtimex",
    "sethostname", "setdomainname", "iopl", "ioperm", "vhangup"};

// Refuses the call with err; with a mask, only when the masked argument
// equals value.
bool deny(scmp_filter_ctx filter, const char* name, int err, unsigned arg = 0, uint64_t mask = 0,
          uint64_t value = 0) {
    int nr = seccomp_syscall_resolve_name(name);
    // A call this architecture does not have cannot be made either.
    if (nr == __NR_SCMP_ERROR) return true;
    scmp_arg_cmp test{arg, SCMP_CMP_MASKED_EQ, mask, value};
    return seccomp_rule_add_array(filter, SCMP_ACT_ERRNO(err), nr, mask ? 1 : 0, &test) == 0;
}

bool addRules(scmp_filter_ctx filter) {
    for (const char* name : deniedCalls)
        if (!deny(filter, name, EPERM)) return false;
    // glibc makes threads with clone3 and falls back to clone on ENOSYS;
    // clone3 takes its flags in memory, which a filter cannot read, while
    // clone's flags are its first argument: a clone that makes no thread
    // (fork, posix_spawn) is refused.
    if (!deny(filter, "clone3", ENOSYS) || !deny(filter, "clone", EPERM, 0, CLONE_THREAD, 0))
        return false;
    // Opening for writing, creating or truncating; openat2 takes its flags
    // in memory, and glibc never uses it. These tests run on every open, a
    // few tens of nanoseconds.
    struct FlagTest {
        uint64_t mask, value;
    };
    constexpr FlagTest writes[] = {
        {O_ACCMODE, O_WRONLY}, {O_ACCMODE, O_RDWR}, {O_ACCMODE, O_ACCMODE},
        {O_CREAT, O_CREAT},    {O_TRUNC, O_TRUNC},
    };
    for (auto [mask, value] : writes)
        if (!deny(filter, "open", EPERM, 1, mask, value) ||
            !deny(filter, "openat", EPERM, 2, mask, value))
            return false;
    return deny(filter, "openat2", ENOSYS);
}

}  // namespace

bool loadSyscallFilter() {
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    if (filter == nullptr) return false;
    // A call through another architecture's entry (int 0x80 on x86_64)
    // could name any call by another number: it ends the process.
    seccomp_attr_set(filter, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS);
    // The calls are tested as a binary tree of their numbers: every open of
    // a request then meets a few tests, not the whole list in turn.
    seccomp_attr_set(filter, SCMP_FLTATR_CTL_OPTIMIZE, 2);
    bool loaded = addRules(filter) && seccomp_load(filter) == 0;
    seccomp_release(filter);
    return loaded;
}

#else

int restrictFileSystem(bool) {
    return 0;
}

bool loadSyscallFilter() {
    return false;
}

#endif

bool confinementBuiltIn() {
    return STATICD_CONFINES;
}

Confinement confineProcess() {
    Confinement c;
    if (!confinementBuiltIn()) return c;
    // Landlock and an unprivileged seccomp filter both require it; it also
    // keeps set-user-ID files from granting anything.
    c.noNewPrivileges = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
    c.syscallFilter = loadSyscallFilter();
    c.landlockAbi = restrictFileSystem(!c.syscallFilter);
    return c;
}

}  // namespace staticd
