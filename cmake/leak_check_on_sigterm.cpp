// Linked into the server in the sanitizer build only (-DNTA_SANITIZE=ON). The server has no
// orderly shutdown: SIGTERM ends it where it stands, and LeakSanitizer's check at exit never
// runs. Here SIGTERM first runs that check over the live process (what is still reachable
// from a thread, a global or a register is not a leak), which ends it with the sanitizer's
// exit status on a leak; otherwise the process ends by SIGTERM as it would without this.
// A static object, not a call from main: the server's code stays as it is in every build.
#include <errno.h>
#include <fcntl.h>
#include <sanitizer/lsan_interface.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

namespace {

int wake[2] = {-1, -1};

// Only what a signal handler may do: the check runs on the thread below.
void OnTerm(int) {
  const char c = 0;
  [[maybe_unused]] ssize_t n = ::write(wake[1], &c, 1);
}

struct LeakCheckOnTerm {
  LeakCheckOnTerm() {
    if (::pipe2(wake, O_CLOEXEC) != 0) return;
    // Detached: it lives as long as the process and ends it.
    std::thread([] {
      char c;
      while (::read(wake[0], &c, 1) < 0 && errno == EINTR) {
      }
      __lsan_do_leak_check();
      ::signal(SIGTERM, SIG_DFL);
      ::raise(SIGTERM);
    }).detach();
    struct sigaction sa {};
    sa.sa_handler = OnTerm;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
  }
};

const LeakCheckOnTerm leak_check_on_term;

}  // namespace
