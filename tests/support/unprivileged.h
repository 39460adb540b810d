// Running a check as a user the permission bits apply to: the current user when
// it is not root, else "nobody" (root ignores read-only folders and mode 000).
#pragma once
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

namespace fixtures {

struct User {
  uid_t uid;
  gid_t gid;
};

inline std::optional<User> unprivileged_user() {
  if (::geteuid() != 0) return User{::geteuid(), ::getegid()};
  const passwd* p = ::getpwnam("nobody");
  if (!p || p->pw_uid == 0) return std::nullopt;
  return User{p->pw_uid, p->pw_gid};
}

// Gives the whole tree to the user, so it can work in it.
inline void give_to(const User& u, const std::filesystem::path& root) {
  if (::geteuid() != 0) return;
  (void)::chown(root.c_str(), u.uid, u.gid);
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    (void)::lchown(e.path().c_str(), u.uid, u.gid);
}

// Runs `fn` in a child process as the user; its return value is the exit
// status (255 when the switch itself failed).
inline int run_as(const User& u, const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(u.gid) != 0 || ::setuid(u.uid) != 0))
      ::_exit(255);
    ::_exit(fn());
  }
  int st = 0;
  if (pid < 0 || ::waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return 254;
  return WEXITSTATUS(st);
}

}  // namespace fixtures
