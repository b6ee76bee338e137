#include "spawn.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace fendrel::test {
namespace {

std::vector<char*> c_strings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Child side: only async-signal-safe calls between fork and exec.
[[noreturn]] void exec_child(const SpawnOptions& o, char* const* argv, char* const* envp, int in_fd, int out_fd,
                             int err_fd) {
  if (::chdir(o.cwd.c_str()) != 0) ::_exit(126);
  // The program starts with SIGPIPE as a shell would give it, whatever the
  // test process does with it.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &default_action, nullptr);
  sigset_t pipe_signal;
  ::sigemptyset(&pipe_signal);
  ::sigaddset(&pipe_signal, SIGPIPE);
  ::sigprocmask(SIG_UNBLOCK, &pipe_signal, nullptr);
  if (o.uid) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(*o.uid) != 0 || ::setuid(*o.uid) != 0) ::_exit(126);
  }
  if (o.process_limit) {
    const rlimit limit{.rlim_cur = *o.process_limit, .rlim_max = *o.process_limit};
    if (::setrlimit(RLIMIT_NPROC, &limit) != 0) ::_exit(126);
  }
  ::dup2(in_fd, 0);
  if (out_fd >= 0) {
    ::dup2(out_fd, 1);
  } else {
    ::close(1);
  }
  ::dup2(err_fd, 2);
  for (int fd = 3; fd < 256; ++fd) ::close(fd);
  ::execve(o.program.c_str(), argv, envp);
  ::_exit(127);
}

}  // namespace

SpawnResult spawn(const SpawnOptions& o) {
  std::vector<char*> argv = c_strings(o.argv);
  std::vector<char*> envp = c_strings(o.env);

  int in_pipe[2] = {-1, -1};
  int in_fd;
  if (o.input) {
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    in_fd = in_pipe[0];
  } else {
    in_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");

  std::size_t stuck_bytes = 0;  // what a stuck pipe held before the program ran
  int out_read = -1;            // what the parent reads stdout from
  int out_child = -1;           // what the child gets as stdout
  switch (o.stdout_kind) {
    case StdoutKind::kPipe: {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
      out_read = p[0];
      out_child = p[1];
      break;
    }
    case StdoutKind::kClosed: break;
    case StdoutKind::kBrokenPipe: {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
      ::close(p[0]);
      out_child = p[1];
      break;
    }
    case StdoutKind::kDevFull: out_child = ::open("/dev/full", O_WRONLY | O_CLOEXEC); break;
    case StdoutKind::kStuckPipe: {
      int p[2];
      if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe");
      // Byte by byte, so that every page of the pipe is full and even a
      // small write would block.
      for (char byte = 'x'; ::write(p[1], &byte, 1) == 1;) ++stuck_bytes;
      // The program gets its standard output blocking, as a shell gives it.
      ::fcntl(p[1], F_SETFL, ::fcntl(p[1], F_GETFL) & ~O_NONBLOCK);
      out_read = p[0];
      out_child = p[1];
      break;
    }
    case StdoutKind::kTerminal: {
      struct winsize size {};
      size.ws_col = static_cast<unsigned short>(o.terminal_columns);
      size.ws_row = 24;
      struct termios raw {};
      ::cfmakeraw(&raw);  // no newline translation, so the bytes arrive as written
      if (::openpty(&out_read, &out_child, nullptr, &raw, &size) != 0) throw std::runtime_error("openpty");
      ::fcntl(out_read, F_SETFD, FD_CLOEXEC);
      ::fcntl(out_child, F_SETFD, FD_CLOEXEC);
      break;
    }
  }

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) exec_child(o, argv.data(), envp.data(), in_fd, out_child, err_pipe[1]);

  ::close(in_fd);
  if (out_child >= 0) ::close(out_child);
  ::close(err_pipe[1]);
  if (o.input) {
    // Small inputs fit the pipe's buffer, so this never waits for the child.
    std::string_view rest = *o.input;
    while (!rest.empty()) {
      ssize_t n = ::write(in_pipe[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(in_pipe[1]);
  }
  if (o.while_running) o.while_running(pid);

  SpawnResult result;
  const auto deadline = std::chrono::steady_clock::now() + o.timeout;
  struct Stream {
    int fd;
    std::string* text;
  };
  std::vector<Stream> open_streams = {{err_pipe[0], &result.err}};
  if (out_read >= 0 && o.stdout_kind != StdoutKind::kStuckPipe) open_streams.push_back({out_read, &result.out});
  while (!open_streams.empty()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      result.timed_out = true;
      break;
    }
    std::vector<pollfd> fds;
    for (const Stream& s : open_streams) fds.push_back({s.fd, POLLIN, 0});
    int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) break;
    for (std::size_t i = fds.size(); i-- > 0;) {
      if (fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        open_streams[i].text->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // End of a pipe, or EIO from a terminal whose last writer is gone.
        ::close(fds[i].fd);
        open_streams.erase(open_streams.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  for (const Stream& s : open_streams) ::close(s.fd);
  if (o.stdout_kind == StdoutKind::kStuckPipe) {
    // Nothing reads it until the program has ended (or is killed).
    siginfo_t ended{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    char buf[4096];
    std::string all;
    for (ssize_t n; (n = ::read(out_read, buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
    ::close(out_read);
    result.out = all.substr(std::min(stuck_bytes, all.size()));
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && !result.timed_out) result.exit_status = WEXITSTATUS(status);
  return result;
}

}  // namespace fendrel::test
